// GETSCORE through the sentence pool: CZwvPool::GradeStudentUtterance of a
// 5 s take against one candidate whose sentence file stores its tutor's
// alignment (alignment, analysis, grading and the SCORE reply), with the
// English dictionary the build generates and assumed model sizes (random
// weights): a 195-512-512-111 frame classifier, a 624-512-512-37 phone
// classifier and a 16-32-2 utterance-goodness classifier. Goal: at most
// 50 ms on two cores:
//
//   taskset -c 0,1 build/bin/lesson_bench --benchmark_filter=GetScore
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/lesson/ZwvPool.h"
#include "bench/engine/BenchModels.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/SentenceFile.h"
#include "tests/engine/SyntheticTakes.h"
#include "tests/lesson/LessonScratch.h"
#include "tests/lesson/LessonServer.h"

namespace {

constexpr wchar_t kSentence[] = L"She sells sea shells by the sea shore every summer morning.";

bool LoadModels() {
  std::mt19937 rng(195);
  return bench::LoadBenchModel(*bench::RandomDenseModel(rng, {195, 512, 512, 111}),
                               FrameClassifierEnglish) &&
         bench::LoadBenchModel(*bench::RandomDenseModel(rng, {624, 512, 512, 37}),
                               PhonClassifierEnglish) &&
         bench::LoadBenchModel(*bench::RandomDenseModel(rng, {16, 32, 2}), UtteranceGoodness);
}

// 5 s of speech-like sounds with pauses.
synthetic::Take FiveSecondTake(uint32_t seed) {
  const std::string sounds = "-SEn-si-SEm-fA-mi{n-fu-sAm-nE";
  std::vector<synthetic::Segment> segments;
  double seconds = 0.0;
  for (int i = 0; seconds < 5.0; ++i) {
    const char c = sounds[i % sounds.size()];
    const double length = std::min(c == '-' ? 0.15 : 0.07 + 0.01 * (i % 5), 5.0 - seconds);
    segments.push_back({c, length});
    seconds += length;
  }
  return synthetic::MakeTake(segments, seed, 125.0);
}

// A version-5 sentence file of the tutor take, with the engine's alignment of
// it stored; empty when the engine cannot analyse it.
std::string StoredTutorFile(const synthetic::Take& take) {
  std::vector<int16_t> samples = take.samples;  // Align filters in place
  AnalyzedAudio tutor(English);
  const auto n = static_cast<uint32_t>(samples.size());
  zwv5::SentenceFileContents contents;
  contents.sentence = kSentence;
  contents.samples = take.samples;
  contents.alignInfo.resize(AnalyzedAudio::GetSizeOfAlignInfo());
  pemu::DiagCapture quiet;
  if (tutor.AddPossibleSentence(kSentence) < 0 || tutor.Align(n, samples.data()) < 0 ||
      tutor.Analyze(n, samples.data()) < 0 || tutor.GetAlignInfo(contents.alignInfo.data()) != 0) {
    return {};
  }
  const std::vector<unsigned char> bytes = zwv5::EncodeSentenceFile(contents);
  return std::string(bytes.begin(), bytes.end());
}

void BM_GetScoreFiveSecondTake(benchmark::State& state) {
  LessonScratch scratch;
  scratch.env().Set("PEMU_DATA_DIR", std::string(PEMU_BINARY_DIR) + "/bin/DataFiles/");
  pemu::Settings::Reload();
  LessonServer server;
  std::unique_ptr<CZwvPool> pool;
  {
    pemu::DiagCapture quiet;  // the dictionaries of the other languages are missing
    pool = std::make_unique<CZwvPool>();
  }
  const std::string file = LoadModels() ? StoredTutorFile(FiveSecondTake(5)) : std::string();
  if (file.empty()) {
    state.SkipWithError("the engine cannot be loaded");
    return;
  }
  server.Put("/lesson/s0.vda", file);
  int failIndex = 0;
  if (pool->PreLoadSentences({server.Url("/lesson/s0.vda")}, failIndex) != 0 ||
      !pool->LoadSentence(0)) {
    state.SkipWithError("the sentence cannot be loaded");
    return;
  }
  const synthetic::Take take = FiveSecondTake(6);
  const uint32_t candidate = 0;
  std::vector<int16_t> samples;
  std::wstring reply;
  for (auto _ : state) {
    state.PauseTiming();
    samples = take.samples;  // the engine filters in place
    state.ResumeTiming();
    int matched = -1;
    pemu::DiagCapture quiet;
    reply = pool->GradeStudentUtterance(samples.data(), static_cast<int>(samples.size()),
                                       std::span(&candidate, 1), matched, false);
  }
  state.counters["seconds_of_audio"] = static_cast<double>(take.samples.size()) / 22050.0;
  state.counters["graded"] = reply.find(L"Score='-1'") == std::wstring::npos;
}
BENCHMARK(BM_GetScoreFiveSecondTake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
