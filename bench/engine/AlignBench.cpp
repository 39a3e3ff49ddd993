// AnalyzedAudio::Align of a 21.5 s take (the longest the recorder makes)
// against 8 candidate sentences of about 12 words, with an assumed
// 195-512-512-111 frame classifier (random weights) and the English
// dictionary the build generates. Prints the time per alignment and the
// process's peak resident memory during it. Frame scoring runs on a thread
// beside the decoder; for the figure of a two-core machine run it pinned:
//
//   taskset -c 0,1 build/bin/engine_bench --benchmark_filter=AlignLongTake
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engine/BenchModels.h"
#include "bench/engine/BenchTakes.h"
#include "bench/engine/ProcessMemory.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/decoder/ViterbiAligner.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"

namespace {

const wchar_t* const kCandidates[] = {
    L"The quick brown fox jumps over the lazy dog near the old river bank.",
    L"The quick brown fox jumped over the lazy dogs near the old river bank.",
    L"A quick brown cat jumps over the lazy dog behind the old river bank.",
    L"The slow brown fox walks under the lazy dog near the old river bank.",
    L"She sells sea shells by the sea shore every summer morning before noon.",
    L"Peter picked a peck of pickled peppers from the garden behind his house.",
    L"How much wood would a woodchuck chuck if a woodchuck could chuck wood?",
    L"The rain in Spain stays mainly in the plain during the long wet winter.",
};

bool LoadEngine() {
  {
    pemu::DiagCapture quiet;
    AnalyzedAudio::LoadResourceInFolderPath(std::string(PEMU_BINARY_DIR) + "/bin/DataFiles/");
  }
  std::mt19937 rng(195);
  return bench::LoadBenchModel(*bench::RandomDenseModel(rng, {195, 512, 512, 111}),
                               FrameClassifierEnglish);
}

void BM_AlignLongTake(benchmark::State& state) {
  if (!LoadEngine()) {
    state.SkipWithError("the engine cannot be loaded");
    return;
  }
  const std::vector<int16_t> take = bench::LongTake();
  std::vector<int16_t> samples;
  int matched = 0, peakPathEntries = 0, nodes = 0;
  const double rssBefore = bench::StatusMegabytes("VmRSS:");
  bench::ResetPeakRss();
  for (auto _ : state) {
    state.PauseTiming();
    samples = take;  // Align filters in place
    auto audio = std::make_unique<AnalyzedAudio>(English);
    for (const wchar_t* sentence : kCandidates) audio->AddPossibleSentence(sentence);
    state.ResumeTiming();
    matched = audio->Align(static_cast<uint32_t>(samples.size()), samples.data());
    state.PauseTiming();
    peakPathEntries = audio->GetViterbiAligner()->GetPeakPathEntries();
    nodes = audio->GetViterbiAligner()->GetNumOfNodes();
    audio.reset();
    state.ResumeTiming();
  }
  const double peakRss = bench::StatusMegabytes("VmHWM:");
  state.counters["seconds_of_audio"] = static_cast<double>(take.size()) / 22050.0;
  state.counters["matched"] = matched;
  state.counters["nodes"] = nodes;
  state.counters["peak_path_entries"] = peakPathEntries;
  // The process's resident memory before the alignments (dictionary, model,
  // take) and its peak while they ran.
  state.counters["rss_before_MB"] = rssBefore;
  state.counters["peak_rss_MB"] = peakRss;
}
BENCHMARK(BM_AlignLongTake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The decoder alone: token passing over the same network and a random
// frame x phone-state matrix of the same length.
void BM_DecodeLongTake(benchmark::State& state) {
  if (!LoadEngine()) {
    state.SkipWithError("the engine cannot be loaded");
    return;
  }
  AnalyzedAudio audio(English);
  for (const wchar_t* sentence : kCandidates) audio.AddPossibleSentence(sentence);
  ViterbiAligner& aligner = *audio.GetViterbiAligner();
  const CPhonemeSet& set = *GetPhonemeSet(English);
  const int frames = (21.5 * 22050 - 551) / 220 + 1;
  AlignResult scored;
  scored.Allocate(frames, set.GetNumOfPhoneStates());
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> probability(1e-6, 1.0);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < set.GetNumOfPhoneStates(); ++i)
      scored.GetFrameStateProbs(f)[i] = probability(rng);
  }
  int matched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AlignResult result = scored;
    state.ResumeTiming();
    matched = aligner.AlignScoredFrames(set, result);
  }
  state.counters["frames"] = frames;
  state.counters["matched"] = matched;
}
BENCHMARK(BM_DecodeLongTake)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
