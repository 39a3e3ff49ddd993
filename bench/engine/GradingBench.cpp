// Time of one full grading of a student against a tutor, on table-filled
// utterances of a twelve-word sentence.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/engine/FakeStudentAnalysis.h"

namespace {

// The outer list is the sentence and each inner list one word, given as one phoneme string per
// syllable. All three versions have twelve words but differ in syllables: 14 in Mandarin, 24 in
// Japanese and 15 in the English fallback.
std::vector<std::vector<std::string>> TwelveWords(LanguageType language) {
  if (language == Mandarin)
    return {{"ni", "hau"}, {"wo"}, {"Sin"}, {"tjan"}, {"qu"}, {"xUE", "xau"},
            {"ta"},        {"m@n"}, {"jE"}, {"lai"}, {"ma"}, {"hau"}};
  if (language == Japanese)
    return {{"wa", "ta", "Si"}, {"wa"}, {"a", "Si", "ta"}, {"ga", "k", "ko"}, {"e"}, {"i", "ki"},
            {"ma", "su"},       {"to"}, {"mo"}, {"da", "Ci"}, {"ni"}, {"a", "i", "ma", "su"}};
  return {{"D@"}, {"kwIk"}, {"bra", "Un"}, {"fAks"}, {"dZVmps"}, {"O", "v@"},
          {"D@"}, {"lE", "zi"}, {"dAg"}, {"In"}, {"D@"}, {"pArk"}};
}

void BM_GradeAgainstTutor(benchmark::State& state) {
  const LanguageType language = static_cast<LanguageType>(state.range(0));
  FakeGradedAudio student;
  FakeStudent tutor;
  FillUtterance(student, language, TwelveWords(language));
  // Both sides must be filled from the same words, because the loop below is bounded by the
  // student's syllables but also indexes the tutor's.
  FillUtterance(tutor, language, TwelveWords(language));
  // Differences that make every step mark something.
  for (size_t i = 0; i < student.syllablePitch.size(); ++i) {
    // The multipliers and moduli spread repeatable values over the syllables: pitches stay within
    // 100 to 189, and at i = 3 the student gets 121 and the tutor 169.
    student.syllablePitch[i] = 100 + static_cast<int>((i * 37) % 90);
    tutor.syllablePitch[i] = 100 + static_cast<int>((i * 53) % 90);
    student.syllableIntensity[i] = 1000.0 + static_cast<double>((i * 71) % 500);
    student.syllableDuration[i] += static_cast<int>((i * 311) % 3000);
    student.toneProb[i] = {0.6, 0.1, 0.1, 0.1, 0.1};
  }
  // Gives each row 64 equal values whatever its length was, so no phone stands out.
  for (auto& row : student.phonProb) row.assign(64, 0.3);
  student.probOfGoodAlignment = 0.8;

  int total = 0;
  for (auto _ : state) {
    total = student.GradeAgainstTutor(&tutor);
    benchmark::DoNotOptimize(total);
  }
  state.counters["syllables"] = static_cast<double>(student.GetNumOfSyllables());
  state.counters["total"] = total;
}
// Each argument is a language's enum value, which the benchmark casts back from state.range(0).
BENCHMARK(BM_GradeAgainstTutor)->Arg(English)->Arg(Mandarin)->Arg(Japanese);

}  // namespace
