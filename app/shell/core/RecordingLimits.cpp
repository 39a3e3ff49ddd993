#include "app/shell/core/RecordingLimits.h"

#include <algorithm>
#include <cstring>

#include "engine/core/AlignedAudio.h"
#include "platform/base/SampleRate.h"

namespace {

constexpr double kRate = pemu::kSampleRate;
constexpr int kShortestGap = 6615;  // 0.3 s

}  // namespace

std::int32_t LongestInnerGapMs(AlignedAudio* tutor) {
  if (tutor == nullptr) return -1;
  const char* phonemes = tutor->GetPhonemes();
  const int n = phonemes ? static_cast<int>(std::strlen(phonemes)) : 0;
  std::int64_t gap = kShortestGap;
  for (int k = 1; k + 1 < n; ++k) {
    gap = std::max<std::int64_t>(
        gap, std::int64_t{tutor->GetPhonemeStartSampleNum(k + 1)} - tutor->GetPhonemeEndSampleNum(k));
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(gap * 1000 / pemu::kSampleRate, INT32_MAX));
}

std::int32_t MaxPauseMs(std::int32_t gapMs, std::int32_t maxTutorSamples) {
  const double tutorMs = maxTutorSamples / 22.05;
  const std::int64_t extra = tutorMs > 3000 ? static_cast<std::int64_t>((tutorMs - 3000) / 3000 * 1000) : 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{gapMs} + 200 + extra, 1200));
}

double MaxTakeSeconds(std::int32_t maxTutorSamples, std::size_t candidateCount) {
  const double tutor = maxTutorSamples;
  const double seconds = tutor / kRate;
  const double factor = seconds <= 2 ? 1.5 : std::min(2.0, 1.5 + 0.6 * (seconds - 2));
  std::int64_t samples = std::clamp<std::int64_t>(static_cast<std::int64_t>(tutor * factor), 55125, 441000);
  if (candidateCount > 1) samples += 33075;
  return samples / kRate;
}
