// AnnotatedAudio::LoadAndAnnotate of a 21.5 s take (the longest the recorder
// makes) with an assumed 195-512-512-111 frame classifier (random weights).
// Prints the time per annotation and the process's peak resident memory
// while annotating; run it alone for a clean figure:
//
//   build/bin/engine_bench --benchmark_filter=Annotate
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/engine/BenchModels.h"
#include "bench/engine/BenchTakes.h"
#include "bench/engine/ProcessMemory.h"
#include "engine/analysis/AnnotatedAudio.h"
#include "engine/core/ModelFileType.h"

namespace {

void BM_LoadAndAnnotateLongTake(benchmark::State& state) {
  std::mt19937 rng(195);
  if (!bench::LoadBenchModel(*bench::RandomDenseModel(rng, {195, 512, 512, 111}),
                             FrameClassifierEnglish)) {
    state.SkipWithError("the frame model cannot be loaded");
    return;
  }
  const std::vector<int16_t> take = bench::LongTake();
  const auto n = static_cast<uint32_t>(take.size());
  int phonemes = 0;
  const double rssBefore = bench::StatusMegabytes("VmRSS:");
  bench::ResetPeakRss();
  for (auto _ : state) {
    AnnotatedAudio annotation;
    if (annotation.LoadAndAnnotate(n, take.data(), English) != 0) {
      state.SkipWithError("the take cannot be annotated");
      return;
    }
    phonemes = annotation.GetNumOfPhonemes();
  }
  state.counters["seconds_of_audio"] = static_cast<double>(n) / 22050.0;
  state.counters["phonemes"] = phonemes;
  // The process's resident memory before the annotations (model, take) and
  // its peak while they ran.
  state.counters["rss_before_MB"] = rssBefore;
  state.counters["peak_rss_MB"] = bench::StatusMegabytes("VmHWM:");
}
BENCHMARK(BM_LoadAndAnnotateLongTake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
