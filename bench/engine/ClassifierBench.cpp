// Frame-classifier cost per frame for an assumed 195-512-512-111 dense
// network (relu, relu, softmax); the real model sizes are not known here.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "BenchModels.h"
#include "Diagnostics.h"
#include "nnet/EngineClassifiers.h"

namespace {

void BM_FrameClassifierPerFrame(benchmark::State& state) {
  std::mt19937 rng(195);
  EngineClassifiers classifiers;
  {
    const bench::TempModelFile file(*bench::RandomDenseModel(rng, {195, 512, 512, 111}));
    pemu::DiagCapture quiet;
    if (classifiers.LoadModelFile(file.path(), FrameClassifierEnglish) < 0) {
      state.SkipWithError("load");
    }
  }

  std::normal_distribution<float> feature(0.0f, 1.0f);
  std::vector<float> input(195);
  for (float& v : input) v = feature(rng);
  std::vector<double> output(111);
  DLFrameClassifier& fc = *classifiers.GetFrameClassifier(English);
  for (auto _ : state) {
    fc.ClassifyFrame(input.data(), 195, output.data(), 111);
    benchmark::DoNotOptimize(output.data());
  }
  // One frame per iteration; seconds per frame with an SI prefix (u = microseconds).
  state.counters["per_frame"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameClassifierPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
