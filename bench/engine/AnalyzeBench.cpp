// AnalyzedAudio::Analyze of a 10 s take of 24 words, aligned beforehand with
// the synthetic engine (its dictionary and frame classifier), with an assumed
// 624-512-512-37 phone classifier (random weights) and a 16-32-2
// utterance-goodness classifier. Prints the time per analysis, the pitch
// tracking alone beside it, and GradedAudio::GradeAgainstTutor of such a
// take against another analysed take of the same sentence.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/engine/BenchModels.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "engine/analysis/Prosody.h"
#include "engine/core/ModelFileType.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/SyntheticEngine.h"

namespace {

struct BenchWord {
  const wchar_t* text;
  const char* phonemes;
};
constexpr BenchWord kWords[] = {{L"SEA", "si"},   {L"SHOE", "Su"}, {L"MAN", "m{n"},
                                {L"NAME", "nEm"}, {L"FAN", "f{n"}, {L"SAME", "sEm"},
                                {L"FEW", "fu"},   {L"MA", "mA"},   {L"FAME", "fEm"},
                                {L"SHE", "Si"},   {L"MAN", "m{n"}, {L"SEA", "si"}};
constexpr int kNumWords = 24;

bool LoadEngine() {
  synthetic::LoadSyntheticEngine();
  std::mt19937 rng(624);
  const auto phone = bench::RandomDenseModel(rng, {624, 512, 512, 37});
  const auto goodness = bench::RandomDenseModel(rng, {16, 32, 2});
  return bench::LoadBenchModel(*phone, PhonClassifierEnglish) &&
         bench::LoadBenchModel(*goodness, UtteranceGoodness);
}

// The words one after another, a short pause after every third; the
// sentence they make.
synthetic::Take TenSecondTake(std::wstring& sentence, uint32_t seed = 10) {
  std::vector<synthetic::Segment> segments = {{'-', 0.3}};
  for (int i = 0; i < kNumWords; ++i) {
    const BenchWord& w = kWords[i % std::size(kWords)];
    sentence += (i ? L" " : L"") + std::wstring(w.text);
    for (const char* p = w.phonemes; *p; ++p) segments.push_back({*p, 0.11 + 0.01 * (i % 4)});
    if (i % 3 == 2) segments.push_back({'-', 0.15});
  }
  double seconds = 0.0;
  for (const auto& s : segments) seconds += s.seconds;
  segments.push_back({'-', 10.0 - seconds});
  return synthetic::MakeTake(segments, seed, 130.0);
}

void BM_AnalyzeTenSecondTake(benchmark::State& state) {
  if (!LoadEngine()) {
    state.SkipWithError("the engine cannot be loaded");
    return;
  }
  std::wstring sentence;
  synthetic::Take take = TenSecondTake(sentence);
  const auto n = static_cast<uint32_t>(take.samples.size());
  AnalyzedAudio audio(English);
  audio.AddPossibleSentence(sentence);
  if (audio.Align(n, take.samples.data()) != 0) {
    state.SkipWithError("the take does not align");
    return;
  }
  int result = 0;
  for (auto _ : state) {
    pemu::DiagCapture quiet;
    result = audio.Analyze(n, take.samples.data());
  }
  state.counters["seconds_of_audio"] = n / 22050.0;
  state.counters["phonemes"] = audio.GetNumOfPhonemes();
  state.counters["result"] = result;
}
BENCHMARK(BM_AnalyzeTenSecondTake)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame pitch of the same take: the part of Analyze that tracks pitch.
void BM_FramePitchTenSecondTake(benchmark::State& state) {
  std::wstring sentence;
  const synthetic::Take take = TenSecondTake(sentence);
  const int frames = (static_cast<int>(take.samples.size()) - 551) / 220 + 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prosody::ComputeFramePitch(take.samples, frames));
  }
}
BENCHMARK(BM_FramePitchTenSecondTake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Aligns and analyses a take into `audio`; false when that fails.
bool AlignAndAnalyze(AnalyzedAudio& audio, uint32_t seed) {
  std::wstring sentence;
  synthetic::Take take = TenSecondTake(sentence, seed);
  const auto n = static_cast<uint32_t>(take.samples.size());
  audio.AddPossibleSentence(sentence);
  pemu::DiagCapture quiet;
  return audio.Align(n, take.samples.data()) == 0 && audio.Analyze(n, take.samples.data()) == 0;
}

void BM_GradeAgainstTutorTenSecondTake(benchmark::State& state) {
  if (!LoadEngine()) {
    state.SkipWithError("the engine cannot be loaded");
    return;
  }
  AnalyzedAudio tutor(English);
  GradedAudio student(English);
  if (!AlignAndAnalyze(tutor, 10) || !AlignAndAnalyze(student, 11)) {
    state.SkipWithError("the takes do not align");
    return;
  }
  int total = 0;
  for (auto _ : state) {
    pemu::DiagCapture quiet;
    total = student.GradeAgainstTutor(&tutor);
  }
  state.counters["syllables"] = student.GetNumOfSyllables();
  state.counters["total"] = total;
}
BENCHMARK(BM_GradeAgainstTutorTenSecondTake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
