/*
 * Measures pitch, energy, voicing and loudness, keeping no state between calls.
 * ComputeFrameEnergies and ComputeFramePitch first turn samples into tables with one value per
 * frame; the syllable functions, the segment count and the contours then read those tables. The
 * signal-to-noise ratio and the waveform envelope work on the samples directly. Contour positions
 * arrive as samples and are converted with the same 220-sample step as the tables, so both must
 * share that grid.
 */
#include "engine/analysis/Prosody.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "engine/pitch/PraAutoCorrPDA.h"
#include "platform/base/SampleRate.h"

namespace prosody {

namespace {

// One analysis frame in seconds, 220 / 22050; frame times are accumulated by
// adding it, frame after frame.
constexpr double kFrameSeconds = 0.009977324263038548;

// The frames a contour samples: s + k L / 128 over the utterance's frames,
// kept within the table.
std::array<int, kContourPoints> ContourFrames(int start, int end, int numFrames) {
  // Samples 2200 to 30360 give first 10 and length 128, hence frames 10 to 137. A length of 64
  // takes each frame twice. The inner max keeps the clamp's upper bound from falling below its
  // lower one.
  const int first = start / kFrameStep;
  const int length = end / kFrameStep - first;
  std::array<int, kContourPoints> frames{};
  for (int k = 0; k < kContourPoints; ++k) {
    frames[k] = std::clamp(first + k * length / kContourPoints, 0, std::max(numFrames - 1, 0));
  }
  return frames;
}

// The least and greatest of the sampled values; the greatest is counted from
// 0, the least from the first value.
template <typename T>
std::pair<T, T> Extremes(const std::array<T, kContourPoints>& values) {
  // An unvoiced frame among the pitches makes the least value 0, so voiced values are then scaled
  // from 0 and not from the lowest voiced pitch.
  T smallest = values[0], largest = 0;
  for (T v : values) {
    smallest = std::min(smallest, v);
    largest = std::max(largest, v);
  }
  return {smallest, largest};
}

// Scales values to 0..kContourTop between smallest and smallest + spread.
template <typename T>
std::array<int, kContourPoints> ScaleContour(const std::array<T, kContourPoints>& values,
                                             T smallest, double spread) {
  std::array<int, kContourPoints> out{};
  for (int k = 0; k < kContourPoints; ++k) {
    // The extra 0.5 puts the greatest value at 229.5 before truncation, so a rounding error cannot
    // drop it to 228. With values from 100 to 200, 150 becomes 114. The spread must not be 0; both
    // callers return early for a flat contour.
    out[k] = static_cast<int>((values[k] - smallest) * (kContourTop + 0.5) / spread);
  }
  return out;
}

}  // namespace

std::vector<double> ComputeFrameEnergies(std::span<const int16_t> samples, int numFrames) {
  std::vector<double> energy(static_cast<size_t>(std::max(numFrames, 0)), 0.0);
  for (size_t f = 0; f < energy.size(); ++f) {
    const size_t first = f * kFrameStep;
    // Neighbouring frames share 331 samples, so each sum is taken afresh. For a frame that begins
    // past the recording, end lies before first and the energy stays 0.
    const size_t end = std::min(first + kFrameLength, samples.size());
    double sum = 0.0;
    for (size_t i = first; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    energy[f] = sum;
  }
  return energy;
}

std::vector<int> ComputeFramePitch(std::span<const int16_t> samples, int numFrames,
                                   const PitchOptions& options) {
  const int n = static_cast<int>(samples.size());
  if (n < options.minSamples)
    return std::vector<int>(static_cast<size_t>(std::max(numFrames, 0)), 0);
  const CPraAutoCorrPDA tracker;
  const double period = 1.0 / pemu::kSampleRate;
  std::unique_ptr<CPraPitch> track =
      tracker.TrackPitch(samples.data(), n, period, 0.0, options.floor, options.ceiling);
  if (!track) return std::vector<int>(static_cast<size_t>(std::max(numFrames, 0)), 0);

  double low = 0.0, high = 0.0;
  int voiced = 0;
  // A body of 120 to 200 Hz is tracked again over 90 to 230 with the default margins. The second
  // estimate overwrites low, high and voiced so that they describe the new track; if tracking
  // again gives nothing, the first track and its estimate remain in use.
  if (tracker.EstimateVoicedRange(*track, low, high, voiced)) {
    std::unique_ptr<CPraPitch> narrowed = tracker.TrackPitch(
        samples.data(), n, period, 0.0, std::max(low - options.retrackMargin, options.floor),
        std::min(high + options.retrackMargin, options.ceiling));
    if (narrowed) {
      track = std::move(narrowed);
      tracker.EstimateVoicedRange(*track, low, high, voiced);
    }
  }
  if (voiced > 0) {
    // The limits are changed on the track itself, so this has to precede the averaging. A body of
    // 120 to 200 Hz gives 110 to 210; the floor is left alone where the margin would take it below
    // 0.
    if (low - options.acceptMargin >= 0.0) track->floor = low - options.acceptMargin;
    track->ceiling = high + options.acceptMargin;
  }
  return FramePitchFromTrack(*track, numFrames);
}

std::vector<int> FramePitchFromTrack(const CPraPitch& track, int numFrames) {
  std::vector<int> pitch(static_cast<size_t>(std::max(numFrames, 0)), 0);
  const double t0 = track.firstFrameTime;
  const double dt = track.timeStep;
  const int last = track.frameCount;
  double start = 0.0;
  // A track without a positive time step leaves all pitches 0 and is never divided by.
  for (size_t i = 0; i < pitch.size() && dt > 0.0; ++i, start += kFrameSeconds) {
    // Track frames count from 1. With t0 = 0.02 and dt = 0.01, analysis frame 4 runs from about
    // 0.0399 to 0.0499 s and takes track frames 2 and 3; frame 3 is used again by analysis frame
    // 5. Before the track begins, to is below from, the loop does not run and the pitch is 0.
    const int from = std::max(1, static_cast<int>(std::floor((start - t0) / dt)) + 1);
    if (from > last) break;  // so are all later frames
    const int to =
        std::min(last, static_cast<int>(std::floor((start + kFrameSeconds - t0) / dt)) + 1);
    double sum = 0.0;
    int count = 0;
    for (int k = from; k <= to; ++k) {
      const double f = track.GetChosenFrequency(k);
      if (track.IsUnvoiced(f)) continue;
      sum += f;
      ++count;
    }
    pitch[i] = count > 0 ? static_cast<int>(sum / count) : 0;
  }
  return pitch;
}

// ---- Syllables -----------------------------------------------------------------

int MaxPitch(std::span<const int> pitch) {
  // For an empty range max_element returns the end, which must not be dereferenced.
  return pitch.empty() ? 0 : *std::max_element(pitch.begin(), pitch.end());
}

int FirstVoicedPitch(std::span<const int> pitch) {
  const auto it = std::find_if(pitch.begin(), pitch.end(), [](int p) { return p > 0; });
  return it == pitch.end() ? 0 : *it;
}

int LastVoicedPitch(std::span<const int> pitch) {
  const auto it = std::find_if(pitch.rbegin(), pitch.rend(), [](int p) { return p > 0; });
  return it == pitch.rend() ? 0 : *it;
}

PitchSegmentRule GetPitchSegmentRule(LanguageType language) {
  return language == English ? PitchSegmentRule{3, 4} : PitchSegmentRule{2, 2};
}

// States: 0 at a run's start, 1 in a run, 2 after one unvoiced frame, 3 in a
// longer interruption. The gap is set to 2 on the second unvoiced frame and
// grows with each further one once a segment exists.
SyllableVoicing AnalyzePitchSegAndGap(std::span<const int> pitch, PitchSegmentRule rule) {
  SyllableVoicing v;
  const auto voicedFrom = std::find_if(pitch.begin(), pitch.end(), [](int p) { return p != 0; });
  // Starting with a full gap lets the first segment count without a pause before it. Unvoiced
  // frames ahead of voicedFrom are not seen at all.
  int state = 0, run = 0, gap = rule.gap;
  for (auto it = voicedFrom; it != pitch.end(); ++it) {
    const bool voiced = *it > 0;
    if (voiced) ++v.voicedFrames;
    switch (state) {
      case 0:
        // run holds the number the next voiced frame will have, hence 2 after the first one.
        run = voiced ? 2 : 0;
        state = voiced ? 1 : 2;
        break;
      case 1:
        if (!voiced) {
          state = 2;
          break;
        }
        // Equality lets a run count at most once, and a run whose gap is too short at that moment
        // is not counted later. With rule {3, 4}, three voiced, four unvoiced and four voiced
        // frames give two segments and a gapTotal of 4.
        if (run == rule.run && gap >= rule.gap) {
          ++v.segments;
          gap = 0;
        }
        ++run;
        break;
      case 2:
        if (voiced) {
          run = 1;
          state = 0;
        } else {
          gap = 2;
          state = 3;
        }
        break;
      default:
        if (voiced) {
          // The gap is added only when voicing returns, so an interruption that lasts to the end
          // of the syllable is left out.
          v.gapTotal += gap;
          run = 1;
          state = 0;
        } else if (v.segments > 0) {
          ++gap;
        }
        break;
    }
  }
  return v;
}

double FindIntensityConvex(std::span<const double> energy) {
  constexpr int kRun = 6;
  if (energy.size() < 2) return 0.0;
  std::vector<double> slope(energy.size() - 1);
  for (size_t k = 0; k < slope.size(); ++k) slope[k] = energy[k + 1] - energy[k];

  int rising = 0, falling = 0;
  bool rose = false, fell = false, convex = false;
  for (double d : slope) {
    rising = d > 0 ? rising + 1 : 0;
    falling = d < 0 ? falling + 1 : 0;
    // The else-if chain enforces the order rise, fall, rise. A flat step resets both counters, and
    // three runs of six slopes need at least 19 frames.
    if (!rose) {
      rose = rising >= kRun;
    } else if (!fell) {
      fell = falling >= kRun;
    } else if (rising >= kRun) {
      convex = true;
    }
  }
  if (!convex) return 0.0;
  double sum = 0.0;
  // Sums over the whole syllable, not just the dip: slopes 1, -2, 3 give 0 + 5 = 5.
  for (size_t k = 0; k + 1 < slope.size(); ++k) sum += std::max(slope[k + 1] - slope[k], 0.0);
  return sum;
}

// ---- Utterance -----------------------------------------------------------------

// States: 0 outside, 1 one good frame, 2 in a segment, 3 one bad frame in a
// segment.
int CountUttPitchSegments(std::span<const int> pitch, std::span<const double> energy,
                          double noiseEnergy) {
  const size_t frames = std::min(pitch.size(), energy.size());
  int state = 0, segments = 0;
  for (size_t f = 0; f < frames; ++f) {
    const bool good = pitch[f] > 0 && energy[f] > 2.0 * noiseEnergy;
    switch (state) {
      case 0:
        state = good ? 1 : 0;
        break;
      case 1:
        // Counting on the second good frame leaves out isolated ones. Good, good, bad, good, bad,
        // bad, good, good gives 2: the single bad frame is bridged, the pair ends the stretch.
        if (good) ++segments;
        state = good ? 2 : 0;
        break;
      case 2:
        state = good ? 2 : 3;
        break;
      default:
        state = good ? 2 : 0;
        break;
    }
  }
  return segments;
}

double ComputeSignalNoiseRatio(std::span<const int16_t> samples,
                               std::span<const std::pair<int, int>> phonemes) {
  const int n = static_cast<int>(samples.size());
  double signal = 0.0, noise = 0.0;
  long long signalCount = 0, noiseCount = 0;
  auto add = [&samples](int from, int to, double& sum, long long& count) {
    for (int i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    count += std::max(to - from, 0);
  };
  int position = 0;  // samples before it are counted
  for (const auto& [start, end] : phonemes) {
    // Clamping to position counts every sample once even if phonemes overlap. With 1000 samples
    // and phonemes 100..400 and 300..600, the second adds only 400..600 to the signal; noise is
    // 0..100 and 600..1000. A range with its end before its start adds nothing to the signal.
    const int a = std::clamp(start, position, n);
    const int b = std::clamp(end, a, n);
    add(position, a, noise, noiseCount);
    add(a, b, signal, signalCount);
    position = b;
  }
  add(position, n, noise, noiseCount);
  const double noisePower = noiseCount > 0 ? noise / noiseCount : 0.0;
  const double signalPower = signalCount > 0 ? signal / signalCount : 0.0;
  return noisePower > 0.0 ? signalPower / noisePower : 0.0;
}

std::array<int, kWaveYPoints> ComputeWaveformEnvelope(std::span<const int16_t> samples, int start,
                                                      int end) {
  const long long n = static_cast<long long>(samples.size());
  // The division drops a remainder: 22050 samples give steps of 220, and the last 50 are not
  // shown. Below 100 samples the step is 1 and the later points read beyond end, as far as the
  // recording goes.
  const int step = std::max((end - start) / kWaveYPoints, 1);
  std::array<int, kWaveYPoints> y{};
  for (int k = 0; k < kWaveYPoints; ++k) {
    const long long first = start + static_cast<long long>(k) * step;
    long long sum = 0;
    for (long long i = std::max(first, 0LL); i < std::min(first + step, n); ++i) {
      sum += std::abs(static_cast<int>(samples[i]));
    }
    // Divides by the full step even where the stretch was cut at the recording's edge, so such a
    // point comes out lower.
    y[k] = static_cast<int>(sum / step);
  }
  const int largest = *std::max_element(y.begin(), y.end());
  if (largest == 0) return y;
  // The 0.3 keeps the loudest point at kWaveYTop after truncation despite float rounding. Silence
  // has returned already, so largest is not 0.
  const float scale = (kWaveYTop + 0.3f) / static_cast<float>(largest);
  for (int& v : y) v = static_cast<int>(static_cast<float>(v) * scale);
  return y;
}

std::array<int, kContourPoints> ComputePitchContour(std::span<const int> pitch, int start,
                                                    int end) {
  // Must come before the lookup, since ContourFrames still yields index 0 for an empty table.
  if (pitch.empty()) return {};
  std::array<int, kContourPoints> values{};
  const auto frames = ContourFrames(start, end, static_cast<int>(pitch.size()));
  for (int k = 0; k < kContourPoints; ++k) values[k] = pitch[frames[k]];
  const auto [smallest, largest] = Extremes(values);
  if (largest - smallest < 1) return {};
  return ScaleContour(values, smallest, largest - smallest);
}

std::array<int, kContourPoints> ComputeIntensityContour(std::span<const double> energy, int start,
                                                        int end) {
  if (energy.empty()) return {};
  std::array<double, kContourPoints> values{};
  const auto frames = ContourFrames(start, end, static_cast<int>(energy.size()));
  for (int k = 0; k < kContourPoints; ++k) values[k] = energy[frames[k]];
  const auto [smallest, largest] = Extremes(values);
  // Written as a negation so that a NaN spread also gives zeros instead of reaching the division.
  if (!(largest - smallest > 0.0)) return {};
  return ScaleContour(values, smallest, largest - smallest);
}

}  // namespace prosody
