#include "app/lesson/FrameLevelAnalyzer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/base/Diagnostics.h"

namespace {

// %f of the C locale, whatever the process locale is.
std::string Fixed6(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

double Rms(const int16_t* samples, int n) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / n);
}

}  // namespace

int FrameLevelAnalyzer::LevelBin(double rms) {
  double bin;
  if (rms == 0.0) {
    bin = 0;
  } else if (rms <= 1000.0) {
    bin = std::ceil(rms / 10.0);
  } else if (rms <= 10000.0) {
    bin = std::ceil(rms / 100.0) + 100;
  } else {
    bin = std::ceil(rms / 1000.0) + 200;
  }
  return bin >= 0 && bin < kBinCount ? static_cast<int>(bin) : -1;
}

int16_t FrameLevelAnalyzer::BinLevel(int bin) {
  if (bin <= 0) return 0;
  if (bin <= 100) return static_cast<int16_t>(bin * 10 - 5);
  if (bin <= 200) return static_cast<int16_t>((bin - 100) * 100 - 50);
  if (bin <= 233) return static_cast<int16_t>((bin - 200) * 1000 - 500);
  return 32700;
}

int32_t FrameLevelAnalyzer::AnalyzeFrames(const int16_t* samples, int32_t n) {
  int32_t popping = 0;
  for (int32_t k = 0; k == 0 || k + kFrameSize < n; k += kFrameSize) {
    const double r = Rms(samples + k, std::min(kFrameSize, n - k));
    const int bin = LevelBin(r);
    if (bin >= 0) {
      ++histogram[bin];
      ++frameCount;
    }
    if (bin >= 0 && frameCount > 100) {
      const int32_t sum = std::accumulate(histogram.begin() + bin, histogram.end(), 0);
      const double share = static_cast<double>(sum) / frameCount;
      if (share < rareFrameShare && r / prevRms > diffxThreshold && r * ampFactor > popingThresh) {
        popping = 1;
        pemu::DiagOutput() << "Analyzing Frames: sum = " << sum << ", frame count = " << frameCount
                           << ", rms = " << Fixed6(r) << ", prev rms = " << Fixed6(prevRms)
                           << ", diffxThreshold = " << Fixed6(diffxThreshold)
                           << ", ampFactor = " << Fixed6(ampFactor)
                           << ", popingThresh = " << Fixed6(popingThresh) << "\n";
      }
    }
    prevRms = r;
  }
  return popping;
}

int16_t FrameLevelAnalyzer::GetLevelPercentile(double percent) const {
  if (frameCount <= 0) return -1;
  const auto target = static_cast<int32_t>(frameCount * percent / 100.0);
  int32_t sum = 0;
  int bin = 0;
  for (; bin < kBinCount - 1; ++bin) {
    sum += histogram[bin];
    if (sum >= target) break;
  }
  return BinLevel(bin);
}

void FrameLevelAnalyzer::HalveCounts() {
  frameCount = 0;
  for (int32_t& count : histogram) {
    count /= 2;
    frameCount += count;
  }
}
