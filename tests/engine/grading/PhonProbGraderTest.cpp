#include "engine/grading/PhonProbGrader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/grading/ToneScore.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"

namespace {

struct PhonCase {
  LanguageType language;
  char phoneme;
  double posterior;  // placed at the phoneme's position, every other entry 0
  int expected;
};

class PhonScoreTest : public ::testing::TestWithParam<PhonCase> {};

TEST_P(PhonScoreTest, ScoresPosterior) {
  const PhonCase& c = GetParam();
  const CPhonemeSet* set = GetPhonemeSet(c.language);
  std::vector<double> distribution(64, 0.0);
  distribution[std::max(set->GetPhonIndex(c.phoneme), 0)] = c.posterior;
  EXPECT_EQ(GetPhonProbGrader(c.language)->ComputePhonScore(c.phoneme, distribution.data()),
            c.expected);
}

constexpr double kEnglishZ = 0.01422898;  // the smallest threshold
constexpr double kEnglishO = 0.501318646;

INSTANTIATE_TEST_SUITE_P(
    Table, PhonScoreTest,
    ::testing::Values(
        // A posterior of exactly the threshold squared is certainty.
        PhonCase{English, 'Z', kEnglishZ * kEnglishZ, 100},
        PhonCase{English, 'Z', 0.001, 100},
        // t = 0.5013: 0.0251 / t^2 = 0.09987, just under 75.
        PhonCase{English, 'O', 0.0251, 74},
        PhonCase{English, 'O', kEnglishO * kEnglishO * 0.1, 75},
        // Thresholds of 1 or more leave the posterior as it is.
        PhonCase{English, 'i', 0.01, 50}, PhonCase{English, 'i', 0.1, 75},
        PhonCase{English, 'i', 1.0, 100}, PhonCase{English, 'i', 1e-4, 0},
        PhonCase{English, 'i', 1e-7, 0}, PhonCase{English, 'i', 0.0, 0},
        // Mandarin 'R', t = 0.1045: 0.01 / t^2 = 0.915.
        PhonCase{Mandarin, 'R', 0.01, 99},
        // The pause is never scaled.
        PhonCase{English, '-', 0.1, 75}, PhonCase{Mandarin, '-', 0.1, 75},
        PhonCase{Japanese, '-', 0.1, 75},
        // Japanese 'f' has t = 0.0216; 'a' none.
        PhonCase{Japanese, 'f', 0.0001, 83}, PhonCase{Japanese, 'a', 0.01, 50},
        // A character outside the set reads the first entry ('i', unscaled).
        PhonCase{English, '#', 0.01, 50}),
    [](const ::testing::TestParamInfo<PhonCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(PhonProbGrader, SymbolCountsAndUnknownLanguage) {
  EXPECT_EQ(GetPhonProbGrader(English)->GetNumOfSymbols(), 37);
  EXPECT_EQ(GetPhonProbGrader(Mandarin)->GetNumOfSymbols(), 33);
  EXPECT_EQ(GetPhonProbGrader(Japanese)->GetNumOfSymbols(), 26);
  EXPECT_EQ(GetPhonProbGrader(static_cast<LanguageType>(4)), nullptr);

  pemu::DiagCapture capture;
  PhonProbGrader unknown(static_cast<LanguageType>(7));
  EXPECT_EQ(capture.error(), "Unkonwn Language Type in PhonProbGrader::PhonProbGrader()\n");
  EXPECT_EQ(unknown.GetNumOfSymbols(), 0);
  const double certain[64] = {1.0};
  EXPECT_EQ(unknown.ComputePhonScore('a', certain), 0);
}

struct ToneCase {
  double tutor[kNumOfTones];
  double student[kNumOfTones];
  int expected;
};

TEST(ToneScore, Table) {
  const ToneCase cases[] = {
      {{0.2, 0.2, 0.2, 0.2, 0.2}, {0.2, 0.2, 0.2, 0.2, 0.2}, 100},
      {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, 100},
      // D = ln 2.
      {{1, 0, 0, 0, 0}, {0.5, 0.5, 0, 0, 0}, 93},
      // A student certain of another tone: D = ln(1 / 1e-10), far below 0.
      {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, 0},
      // A syllable without tone rows on either side.
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 100},
      // Rows that do not sum to 1 still score within 0..100.
      {{0.5, 0.5, 0, 0, 0}, {5, 5, 0, 0, 0}, 100},
  };
  for (const ToneCase& c : cases) EXPECT_EQ(ComputeToneScore(c.tutor, c.student), c.expected);
}

}  // namespace
