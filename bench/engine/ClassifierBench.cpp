// Frame-classifier cost per frame for an assumed 195-512-512-111 dense
// network (relu, relu, softmax); the real model sizes are not known here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "EngineClassifiers.h"
#include "LayerDense.h"

namespace {

std::unique_ptr<keras::LayerDense> RandomDense(std::mt19937& rng, char activation, int inputs,
                                               int outputs) {
  std::normal_distribution<double> weight(0.0, 1.0 / std::sqrt(static_cast<double>(inputs)));
  std::vector<double> w(static_cast<size_t>(inputs) * outputs), b(outputs);
  for (double& v : w) v = weight(rng);
  for (double& v : b) v = 0.1 * weight(rng);
  return std::make_unique<keras::LayerDense>(activation, inputs, outputs, w, b);
}

void BM_FrameClassifierPerFrame(benchmark::State& state) {
  std::mt19937 rng(195);
  KerasModel model;
  model.set_version(1);
  model.add_layer(RandomDense(rng, 'r', 195, 512));
  model.add_layer(RandomDense(rng, 'r', 512, 512));
  model.add_layer(RandomDense(rng, 'x', 512, 111));
  const std::string path = "/tmp/pemu_bench_fc_" + std::to_string(::getpid()) + ".mdl";
  model.save_binary_weights(path);
  EngineClassifiers classifiers;
  {
    pemu::DiagCapture quiet;
    if (classifiers.LoadModelFile(path, FrameClassifierEnglish) < 0) state.SkipWithError("load");
  }
  std::remove(path.c_str());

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
