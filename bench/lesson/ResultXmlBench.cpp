// The SCORE body of the longest take a grading holds: 511 phonemes and
// syllables over 256 words. Goal: under 1 ms.
#include <benchmark/benchmark.h>

#include "app/lesson/PhonemePositions.h"
#include "app/lesson/ScoreDetailXml.h"
#include "tests/lesson/FakeGradedTake.h"

namespace {

void BM_BuildScoreDetailXml(benchmark::State& state) {
  Words words(255, {"b", "I"});  // two one-phoneme syllables per word
  words.push_back({"t"});
  FakeGradedTake student;
  FakeStudent tutor;
  FillGradedTake(student, English, words);
  FillTutor(tutor, English, words);
  PhonemePositions positions = BuildPhonemePositions(student, false);
  FillDisplayScores(positions, student);
  const GradedTake take = student.Take();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = BuildScoreDetailXml(take, tutor, positions);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildScoreDetailXml)->Unit(benchmark::kMicrosecond);

}  // namespace
