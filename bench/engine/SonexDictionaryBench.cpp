// Load time of the generated English dictionary and parse time per sentence.
#include <benchmark/benchmark.h>

#include "engine/lexicon/SonexDictionary.h"
#include "platform/base/Diagnostics.h"

namespace {

const std::string kEnglish = std::string(PEMU_BINARY_DIR) + "/bin/DataFiles/QEN-UTF8Order.txt";

// Reloads the same dictionary object in each iteration, so loads after the first also include the
// cost of replacing its earlier contents.
void BM_LoadEnglishDictionary(benchmark::State& state) {
  pemu::DiagCapture quiet;
  SonexDictionary dictionary;
  for (auto _ : state) {
    if (!dictionary.Load(kEnglish)) state.SkipWithError("cannot load the English dictionary");
  }
  state.counters["words"] = dictionary.GetNumOfWords();
}
BENCHMARK(BM_LoadEnglishDictionary)->Unit(benchmark::kMillisecond);

void BM_ParseSentence(benchmark::State& state) {
  pemu::DiagCapture quiet;
  SonexDictionary dictionary;
  // Loading comes before the timed loop, so only parsing is measured. An error reported here keeps
  // the loop from running at all.
  if (!dictionary.Load(kEnglish)) state.SkipWithError("cannot load the English dictionary");
  const std::wstring sentence =
      L"I'd like to book a table for 2,500 guests at the restaurant near the station, please.";
  // Reused by each parse, so the word counter below describes one sentence, not a sum over
  // iterations.
  ParsedSentence parsed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dictionary.ParseSentence(sentence, parsed));
  }
  state.counters["words"] = parsed.GetNumOfWords();
}
BENCHMARK(BM_ParseSentence)->Unit(benchmark::kMicrosecond);

}  // namespace
