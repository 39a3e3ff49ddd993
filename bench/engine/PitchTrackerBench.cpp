// Pitch tracking cost in milliseconds of processing per second of audio
// (counter ms_per_audio_s), tracked as the engine tracks: 22050 Hz, floor
// 75 Hz, ceiling 450 Hz, default time step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/pitch/PraAutoCorrPDA.h"
#include "tests/engine/SyntheticSignals.h"

namespace {

constexpr double kSeconds = 20.0;

void TrackPitch(benchmark::State& state, const std::vector<short>& samples) {
  CPraAutoCorrPDA pda;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto track = pda.TrackPitch(samples.data(), static_cast<int>(samples.size()),
                                1.0 / synth::kRate, 0.0, 75.0, 450.0);
    benchmark::DoNotOptimize(track.get());
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  state.counters["ms_per_audio_s"] =
      elapsed.count() / (static_cast<double>(state.iterations()) * kSeconds);
}

// A voice-like sound: 180 Hz with a 5 Hz vibrato of 15 Hz, falling harmonics
// and noise.
void BM_PitchVoicedVibratoNoise(benchmark::State& state) {
  static const std::vector<short> samples = synth::Harmonic(
      kSeconds, [](double t) { return 180.0 + 15.0 * std::sin(2.0 * std::numbers::pi * 5.0 * t); },
      {{1, 6000}, {2, 4000}, {3, 2500}, {4, 1500}, {5, 800}}, 1500.0, 11);
  TrackPitch(state, samples);
}

void BM_PitchWhiteNoise(benchmark::State& state) {
  static const std::vector<short> samples = synth::WhiteNoise(kSeconds, 8000.0, 12);
  TrackPitch(state, samples);
}

void BM_PitchHarmonic400(benchmark::State& state) {
  static const std::vector<short> samples =
      synth::Harmonic(kSeconds, [](double) { return 400.0; }, {{1, 6000}, {2, 3000}, {3, 1500}});
  TrackPitch(state, samples);
}

BENCHMARK(BM_PitchVoicedVibratoNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PitchWhiteNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PitchHarmonic400)->Unit(benchmark::kMillisecond);

}  // namespace
