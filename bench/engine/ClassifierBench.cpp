// Frame-classifier cost per frame for an assumed 195-512-512-111 dense
// network (relu, relu, softmax); the real model sizes are not known here:
// one frame at a time, and the frames of a take scored in blocks as the
// aligner and the annotation score them.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engine/BenchModels.h"
#include "engine/decoder/FrameScoring.h"
#include "engine/nnet/EngineClassifiers.h"
#include "platform/base/Diagnostics.h"

namespace {

// The English frame classifier with the assumed network; false when it
// cannot be loaded.
bool LoadFrameClassifier(EngineClassifiers& classifiers, std::mt19937& rng) {
  const bench::TempModelFile file(*bench::RandomDenseModel(rng, {195, 512, 512, 111}));
  pemu::DiagCapture quiet;
  return classifiers.LoadModelFile(file.path(), FrameClassifierEnglish) >= 0;
}

std::vector<float> RandomValues(std::mt19937& rng, size_t count) {
  std::normal_distribution<float> feature(0.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = feature(rng);
  return values;
}

// Seconds per frame with an SI prefix (u = microseconds).
benchmark::Counter PerFrame(double framesPerIteration) {
  return benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_FrameClassifierPerFrame(benchmark::State& state) {
  std::mt19937 rng(195);
  EngineClassifiers classifiers;
  if (!LoadFrameClassifier(classifiers, rng)) state.SkipWithError("load");
  const std::vector<float> input = RandomValues(rng, 195);
  std::vector<double> output(111);
  DLFrameClassifier& fc = *classifiers.GetFrameClassifier(English);
  for (auto _ : state) {
    fc.ClassifyFrame(input.data(), 195, output.data(), 111);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["per_frame"] = PerFrame(1.0);
}
BENCHMARK(BM_FrameClassifierPerFrame)->Unit(benchmark::kMicrosecond);

// ScoreFrames over 1024 frames of features in blocks of the argument's
// frames (the engine's block is kFrameBlock).
void BM_FrameClassifierInBlocks(benchmark::State& state) {
  constexpr int kFrames = 1024;
  std::mt19937 rng(195);
  EngineClassifiers classifiers;
  if (!LoadFrameClassifier(classifiers, rng)) state.SkipWithError("load");
  const std::vector<float> features = RandomValues(rng, kFrames * 39);
  std::vector<double> probs(kFrames * 111);
  DLFrameClassifier& fc = *classifiers.GetFrameClassifier(English);
  const int block = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScoreFrames(fc, {features.data(), kFrames}, 0, kFrames, {probs.data(), 111}, block);
    benchmark::DoNotOptimize(probs.data());
  }
  state.counters["per_frame"] = PerFrame(kFrames);
}
BENCHMARK(BM_FrameClassifierInBlocks)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Arg(kFrameBlock)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

}  // namespace
