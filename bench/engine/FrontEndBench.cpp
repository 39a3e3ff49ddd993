// Front end cost per analysis frame: three seconds of a changing signal
// through the whole feature computation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/feat/SignalProcessing.h"

namespace {

void BM_FrontEndPerFrame(benchmark::State& state) {
  const long n = 3 * 22050;
  std::vector<int16_t> x(n);
  for (long i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    x[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * (150.0 + 400.0 * t) * t) *
                                (0.2 + 0.8 * std::fabs(std::sin(3.0 * t))));
  }
  CSignalProcessing frontEnd;
  const int frames = CWaveFrameDef().GetNumOfFrames(n);
  std::vector<float> features(static_cast<size_t>(frames) * 39);
  for (auto _ : state) {
    frontEnd.ComputeFeatures(n, x.data(), frames, features.data());
    benchmark::DoNotOptimize(features.data());
  }
  // Seconds per frame, printed with an SI prefix (u = microseconds).
  state.counters["per_frame"] = benchmark::Counter(
      frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frames"] = frames;
}
BENCHMARK(BM_FrontEndPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace
