/*
 * Exercises the grading of a student utterance against a tutor, both as a whole run and step by
 * step: weights, penalty factors, pronunciation, pitch, timing, intensity and word scores. A
 * typical test fills both utterances from the same words, changes a few measures, and grades.
 * Grade runs the steps in their order, while Grader gives access to a single step, so a test that
 * uses it must first set what earlier steps would have left. Scores, advice and ratios land in the
 * student, where the tests read them. Expected scores are truncated to int, not rounded.
 */
#include "engine/grading/UtteranceGrader.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

#include "platform/base/Diagnostics.h"
#include "tests/engine/FakeStudentAnalysis.h"

namespace {

using Words = std::vector<std::vector<std::string>>;

// Student and tutor of one sentence, alike in every measure until a test
// changes one of them.
struct Pair {
  FakeGradedAudio student;
  FakeStudent tutor;

  // Both sides get the same words, so their counts match and an untouched pair scores 100.
  Pair(LanguageType language, const Words& words) {
    FillUtterance(student, language, words);
    FillUtterance(tutor, language, words);
  }
  // The grader is a temporary, but what it writes goes into the student, so results outlive it and
  // separate calls can build on each other.
  UtteranceGrader Grader() { return student.Grader(); }
  int Grade() { return student.GradeAgainstTutor(&tutor); }
};

// Sets every posterior entry of phoneme i so that it scores `score` (unscaled
// symbols only).
void SetPhonemeScore(FakeStudent& s, int i, int score) {
  // Inverts score = 100 + 25 * log10(p), with half a point added so that truncation lands on the
  // wanted score. For 60 that is 10^-1.58 = 0.0263, which scores 60.5 and is cut to 60. Filling
  // the 64 entries makes the phoneme's own position irrelevant. A score of 100 would need a
  // posterior above 1.
  s.phonProb.at(i).assign(64, std::pow(10.0, (score + 0.5 - 100) / 25));
}

std::string Advice(const char* advice) { return std::string(advice); }

// ---------------------------------------------------------------------------
// Weights and totals

struct TotalCase {
  LanguageType language;
  int numSyllables;
  int pronun, pitch, timing, intensity;
  int expected;
};

TEST(GradingWeights, TotalsAreTruncatedWeightedSums) {
  // Components of 90, 80, 70 and 60 differ so that swapped weights change the total. Three English
  // syllables give 67.5 + 8 + 7 + 3 = 85.5, which is cut to 85 where rounding would give 86.
  const TotalCase cases[] = {
      {English, 1, 80, 10, 20, 30, 80},   // pronunciation alone
      {Japanese, 1, 80, 10, 20, 30, 80},  //
      {Mandarin, 1, 80, 50, 0, 0, 71},    // tone weighs 30 percent
      {English, 5, 90, 80, 70, 60, 81},
      {English, 2, 90, 80, 70, 60, 87},  // 76.5 + 4 + 3.5 + 3
      {English, 3, 90, 80, 70, 60, 85},  // 67.5 + 8 + 7 + 3
      {Mandarin, 2, 90, 80, 70, 60, 85},
      {Mandarin, 3, 90, 80, 70, 60, 84},
      {Mandarin, 0, 90, 80, 70, 60, 81},
      {Mandarin, 12, 100, 100, 100, 100, 100},
  };
  for (const TotalCase& c : cases) {
    const GradingWeights w = GetGradingWeights(c.language, c.numSyllables);
    // Weights that summed to less than 1 would keep a perfect utterance from scoring 100.
    EXPECT_DOUBLE_EQ(w.pronun + w.pitch + w.timing + w.intensity, 1.0);
    const double total = ComputeWeightedTotal(w, c.pronun, c.pitch, c.timing, c.intensity);
    EXPECT_EQ(static_cast<int>(total), c.expected) << c.language << " n=" << c.numSyllables;
    // Repeats the sum in the order pronunciation, pitch, timing, intensity. Another order could
    // leave the floating-point sum just below a whole number and lose a point to truncation.
    EXPECT_EQ(static_cast<int>(total),
              static_cast<int>(w.pronun * c.pronun + w.pitch * c.pitch + w.timing * c.timing +
                               w.intensity * c.intensity));
  }
}

// ---------------------------------------------------------------------------
// The flow

const Words kFiveSyllables = {{"tA", "bi"}, {"sIt", "mE", "kA"}};

TEST(GradeAgainstTutor, IdenticalUtterancesScoreFull) {
  for (LanguageType language : {English, Japanese}) {
    Words words = language == English ? kFiveSyllables : Words{{"ta", "bi"}, {"so", "me", "ka"}};
    Pair p(language, words);
    EXPECT_EQ(p.Grade(), 100);
    FakeGradedAudio& s = p.student;
    EXPECT_TRUE(s.m_bGraded);
    for (int score : {s.m_nTotalScore, s.m_nPronunScore, s.m_nPitchScore, s.m_nTimingScore,
                      s.m_nIntensityScore})
      EXPECT_EQ(score, 100);
    EXPECT_EQ(Advice(s.m_cPitchAdvice), "-----");
    EXPECT_EQ(Advice(s.m_cTimingAdvice), "-----");
    EXPECT_EQ(Advice(s.m_cIntensityAdvice), "-----");
    EXPECT_EQ(s.m_nWordScoreArry, (std::vector<int>{100, 100}));
    EXPECT_EQ(s.m_dProbOfGoodUtt, 1.0);
    EXPECT_EQ(s.m_dProbOfGoodTiming, 1.0);
  }
}

TEST(GradeAgainstTutor, MandarinIdenticalWithNeutralMetricsIsNotScaled) {
  // Three syllables with an 'R' among them select the ramps for short sentences with 'R', so the
  // two metrics below must be harmless for that set.
  Pair p(Mandarin, {{"ma"}, {"ba", "Ri"}});
  p.student.frameMetrics[0] = 0.1;   // m1 below every ramp
  p.student.frameMetrics[3] = -1.0;  // m4 above every ramp
  EXPECT_EQ(p.Grade(), 100);
  EXPECT_EQ(Advice(p.student.m_cPitchAdvice), "000");
  EXPECT_EQ(p.student.m_dProbOfGoodUtt, 1.0);
}

TEST(GradeAgainstTutor, LanguageMismatchReturnsZeroAndChangesNothing) {
  Pair p(English, kFiveSyllables);
  p.tutor.language = Mandarin;
  pemu::DiagCapture capture;
  // The phonemes are still equal, so the language is the sole difference. It returns 0, unlike the
  // -1 for utterances whose counts differ.
  EXPECT_EQ(p.Grade(), 0);
  EXPECT_EQ(capture.error(),
            "ERROR in GradedAudio::GradeAgainstTutor(): the language types of tutor and student "
            "do not match.\n");
  EXPECT_FALSE(p.student.m_bGraded);
  EXPECT_EQ(p.student.m_nTotalScore, 0);
  EXPECT_TRUE(p.student.m_nSyllableTimingScoreArry.empty());
}

TEST(GradeAgainstTutor, WeightedTotalFollowsLanguageAndSyllableCount) {
  struct Case {
    LanguageType language;
    Words words;
    // In the order pronunciation, pitch, timing, intensity.
    double w[4];
  };
  const Case cases[] = {
      {English, {{"tA"}}, {1, 0, 0, 0}},
      {Mandarin, {{"ma"}}, {0.7, 0.3, 0, 0}},
      {English, {{"tA", "bi"}}, {0.85, 0.05, 0.05, 0.05}},
      {Japanese, {{"ta"}, {"bi", "so"}}, {0.75, 0.1, 0.1, 0.05}},
      {Mandarin, {{"ma"}, {"ba"}, {"da"}, {"ta"}}, {0.5, 0.2, 0.2, 0.1}},
  };
  for (const Case& c : cases) {
    Pair p(c.language, c.words);
    // With the vowel at 100, an onset of 60 makes the syllable 0.6 * 100 + 0.4 * 60 = 84.
    SetPhonemeScore(p.student, 0, 60);  // an onset: lowers the first syllable
    // A Mandarin tone the tutor does not expect lowers the pitch score.
    p.student.toneProb[0] = {0.5, 0.5, 0, 0, 0};
    // Louder first syllable for the intensity score.
    p.student.syllableIntensity[0] = 5000;
    const int total = p.Grade();
    const FakeGradedAudio& s = p.student;
    // The sum takes the truncated component scores and no penalty, so it equals the total only
    // while the penalty is 1.
    const int expected = static_cast<int>(c.w[0] * s.m_nPronunScore + c.w[1] * s.m_nPitchScore +
                                          c.w[2] * s.m_nTimingScore +
                                          c.w[3] * s.m_nIntensityScore);
    EXPECT_EQ(total, expected) << c.language << " " << c.words.size();
    EXPECT_LT(s.m_nPronunScore, 100);
  }
}

// Grades the pair as it is, then again after `degrade`, and checks that every
// reported score of the second grading is the first one times the penalty,
// truncated.
void ExpectPenaltyApplied(Pair& p, const std::function<void(FakeStudent&)>& degrade,
                          double expectedPenalty) {
  ASSERT_GE(p.Grade(), 0);
  // The first grading must be free of a penalty, or its scores could not serve as the unscaled
  // base.
  ASSERT_EQ(p.student.m_dProbOfGoodUtt, 1.0);
  // Copies the result part of the student, because the second grading writes over it.
  const GradingResult before = p.student;

  // `degrade` may touch just what feeds the penalty; a changed pitch or duration would alter the
  // scores before scaling and break the comparison.
  degrade(p.student);
  const int total = p.Grade();
  const GradingResult& after = p.student;
  const double f = after.m_dProbOfGoodUtt;
  EXPECT_NEAR(f, expectedPenalty, 1e-7);

  const GradingWeights w = GetGradingWeights(p.student.language, p.student.GetNumOfSyllables());
  const double weighted = w.pronun * before.m_nPronunScore + w.pitch * before.m_nPitchScore +
                          w.timing * before.m_nTimingScore +
                          w.intensity * before.m_nIntensityScore;
  // The factor is applied once, to the weighted sum of the unscaled scores. Scaling the components
  // first and summing their truncated values could come out lower.
  EXPECT_EQ(total, static_cast<int>(weighted * f));
  EXPECT_EQ(after.m_nPronunScore, static_cast<int>(before.m_nPronunScore * f));
  EXPECT_EQ(after.m_nPitchScore, static_cast<int>(before.m_nPitchScore * f));
  EXPECT_EQ(after.m_nTimingScore, static_cast<int>(before.m_nTimingScore * f));
  EXPECT_EQ(after.m_nIntensityScore, static_cast<int>(before.m_nIntensityScore * f));
  // Cuts each element on its own, so 71 at a penalty of about 0.5 becomes 35.
  auto scaled = [f](const std::vector<int>& v) {
    std::vector<int> out;
    for (int x : v) out.push_back(static_cast<int>(x * f));
    return out;
  };
  // The exception: syllable pronunciation scores are reported without the penalty, whereas the
  // phoneme and word ones carry it.
  EXPECT_EQ(after.m_nSyllablePronunScoreArry, before.m_nSyllablePronunScoreArry);
  EXPECT_EQ(after.m_nPhonemePronunScoreArry, scaled(before.m_nPhonemePronunScoreArry));
  EXPECT_EQ(after.m_nSyllablePitchScoreArry, scaled(before.m_nSyllablePitchScoreArry));
  EXPECT_EQ(after.m_nSyllableTimingScoreArry, scaled(before.m_nSyllableTimingScoreArry));
  EXPECT_EQ(after.m_nSyllableIntensityScoreArry, scaled(before.m_nSyllableIntensityScoreArry));
  EXPECT_EQ(after.m_nWordPronunScoreArry, scaled(before.m_nWordPronunScoreArry));
  EXPECT_EQ(after.m_nWordPitchScoreArry, scaled(before.m_nWordPitchScoreArry));
  EXPECT_EQ(after.m_nWordTimingScoreArry, scaled(before.m_nWordTimingScoreArry));
  EXPECT_EQ(after.m_nWordIntensityScoreArry, scaled(before.m_nWordIntensityScoreArry));
  EXPECT_EQ(after.m_nWordScoreArry, scaled(before.m_nWordScoreArry));
}

TEST(GradeAgainstTutor, AlignmentPenaltyScalesEveryReportedScore) {
  Pair p(English, kFiveSyllables);
  // Uneven scores matter here: with 100 throughout, half of a score would be a whole number and
  // truncation would go unseen.
  SetPhonemeScore(p.student, 2, 71);
  p.student.syllablePitch = {100, 180, 120, 90, 110};
  // A probability of exp(-1) = 0.368 is expected to give a penalty of 0.5, so the penalty is not
  // the probability itself.
  ExpectPenaltyApplied(p, [](FakeStudent& s) { s.probOfGoodAlignment = std::exp(-1.0); }, 0.5);

  // p = 0 gives the penalty 0: everything but the syllable pronunciation is 0.
  p.student.probOfGoodAlignment = 0;
  EXPECT_EQ(p.Grade(), 0);
  EXPECT_EQ(p.student.m_nPronunScore, 0);
  EXPECT_GT(p.student.m_nSyllablePronunScoreArry[0], 0);
}

TEST(GradeAgainstTutor, MandarinFrameMetricsLowerThePenalty) {
  // Five syllables select the ramps for longer sentences. The m4 of -5.5 lies halfway between -4
  // and -7, yet the factor is 0.09 and not 0.5: the ramp is curved.
  Pair p(Mandarin, {{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}});
  // Five syllables: factor B = h(-4, -7, m4, 0.3), reaching 0 at -7.
  ExpectPenaltyApplied(p, [](FakeStudent& s) { s.frameMetrics[3] = -5.5; }, 0.0925116);
}

TEST(ComputeAdjustments, RampsByLengthAndR) {
  struct Case {
    Words words;
    double m1, m4;
    // adjA depends on m1 and on how low m4 is, adjB on m4. A factor of 1 changes nothing.
    double adjA, adjB;
  };
  // Rows sit on both sides of the gate on m4: with five syllables an m1 of 0.6 gives adjA 0 at m4
  // = -3.5 but 1 at -2.5. In shorter sentences an 'R' shifts the ramps: m4 = -6 still gives adjB 1
  // with it and 0 without it.
  const Case cases[] = {
      // Five syllables or more.
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.1, -4.0, 1, 1},
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.1, -5.5, 1, 0.0925116},
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.1, -7.0, 1, 0},
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.1, -9.0, 1, 0},
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.6, -3.5, 0, 1},
      {{{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}}, 0.6, -2.5, 1, 1},  // m4 not below -3
      // Shorter, with 'R'.
      {{{"Ri"}}, 0.56, -6.0, 1, 1},
      {{{"Ri"}}, 1.0, -8.0, 0, 0},
      {{{"Ri"}}, 0.9, -5.0, 0.0073240, 1},
      // Shorter, without 'R'.
      {{{"ma"}}, 0.65, -3.9, 1, 1},  // m4 not below -4
      {{{"ma"}}, 0.65, -6.0, 0, 0},
      {{{"ma"}}, 0.3, -4.6, 1, 0.3783790},
  };
  for (const Case& c : cases) {
    Pair p(Mandarin, c.words);
    p.student.frameMetrics[0] = c.m1;
    p.student.frameMetrics[3] = c.m4;
    // No initial values, since for Mandarin the call must set what is read below.
    double m1, m2, m3, m4, adjA, adjB;
    p.Grader().ComputeAdjustmentsDueToFrameProbRelatedMetrics(m1, m2, m3, m4, adjA, adjB);
    EXPECT_EQ(m1, c.m1);
    EXPECT_EQ(m4, c.m4);
    EXPECT_NEAR(adjA, c.adjA, 1e-7) << c.m1 << " " << c.m4;
    EXPECT_NEAR(adjB, c.adjB, 1e-7) << c.m1 << " " << c.m4;
  }

  Pair english(English, kFiveSyllables);
  // For five Mandarin syllables -9 would give adjB 0, so the 1 below shows that the metric is
  // ignored.
  english.student.frameMetrics[3] = -9;
  // Marker values: 7 shows a metric left untouched, and the factors start at 0 so that a 1 must
  // have been written.
  double m1 = 7, m2 = 7, m3 = 7, m4 = 7, adjA = 0, adjB = 0;
  english.Grader().ComputeAdjustmentsDueToFrameProbRelatedMetrics(m1, m2, m3, m4, adjA, adjB);
  EXPECT_EQ(adjA, 1);
  EXPECT_EQ(adjB, 1);
  EXPECT_EQ(m4, 7);  // not computed for other languages
}

// ---------------------------------------------------------------------------
// Tutor and student that cannot be compared

TEST(GradeAgainstTutor, MismatchedOrEmptyTutorsAreRejected) {
  struct Case {
    const char* name;
    // Takes the pair, so a row can change one side or both. The lambdas capture nothing, as a
    // plain function pointer requires.
    void (*change)(Pair&);
  };
  // The first three rows change one count each and keep the others, so each count needs its own
  // check. Where both sides are empty or over a limit the counts are equal, and comparing them is
  // not enough to refuse the pair.
  const Case cases[] = {
      {"tutor with a phoneme more",
       [](Pair& p) {
         FillUtterance(p.tutor, English, {{"tA", "bi"}, {"sIt", "mE", "kAt"}});
       }},
      {"tutor with a syllable more",
       [](Pair& p) {
         // Splitting "sIt" into "sI" and "t" keeps the eleven phonemes and two words but makes six
         // syllables.
         FillUtterance(p.tutor, English, {{"tA", "bi"}, {"sI", "t", "mE", "kA"}});
       }},
      {"tutor with a word more",
       [](Pair& p) {
         // Eleven phonemes and five syllables as before, now in three words.
         FillUtterance(p.tutor, English, {{"tA"}, {"bi"}, {"sIt", "mE", "kA"}});
       }},
      {"tutor without syllables", [](Pair& p) { p.tutor.SetSyllableCount(0); }},
      {"both without syllables",
       [](Pair& p) {
         p.tutor.SetSyllableCount(0);
         p.student.SetSyllableCount(0);
       }},
      {"both without words",
       [](Pair& p) {
         p.tutor.wordStart.clear();
         p.student.wordStart.clear();
       }},
      {"both empty",
       [](Pair& p) {
         FillUtterance(p.tutor, English, {});
         FillUtterance(p.student, English, {});
       }},
      {"too many syllables",
       [](Pair& p) {
         Words many(1);
         // One word holds them, so the word limit is not what refuses the pair.
         for (int i = 0; i < kMaxGradedSyllables + 1; ++i) many[0].push_back("i");
         FillUtterance(p.tutor, English, many);
         FillUtterance(p.student, English, many);
       }},
      {"too many words",
       [](Pair& p) {
         Words many(kMaxGradedWords + 1, std::vector<std::string>{"i"});
         FillUtterance(p.tutor, English, many);
         FillUtterance(p.student, English, many);
       }},
  };
  for (const Case& c : cases) {
    Pair p(English, kFiveSyllables);
    ASSERT_EQ(p.Grade(), 100);  // arrays of an earlier grading exist
    c.change(p);
    pemu::DiagCapture capture;
    EXPECT_EQ(p.Grade(), -1) << c.name;
    EXPECT_NE(capture.error().find("do not match"), std::string::npos) << c.name;
    // Empty arrays show that a refusal clears the scores of the earlier grading, so they cannot be
    // taken for those of the new pair.
    EXPECT_TRUE(p.student.m_nSyllableTimingScoreArry.empty()) << c.name;
    EXPECT_TRUE(p.student.m_nWordScoreArry.empty()) << c.name;
    EXPECT_TRUE(p.student.m_nPhonemePronunScoreArry.empty()) << c.name;
  }

  Pair p(English, kFiveSyllables);
  pemu::DiagCapture capture;
  EXPECT_EQ(p.student.GradeAgainstTutor(nullptr), -1);
  EXPECT_EQ(capture.error(), "ERROR in GradedAudio::GradeAgainstTutor(): no tutor.\n");
}

TEST(GradeAgainstTutor, CapacityLimitsStillGrade) {
  Words many(1);
  for (int i = 0; i < kMaxGradedSyllables; ++i) many[0].push_back("i");
  Pair p(English, many);
  EXPECT_EQ(p.Grade(), 100);
  // The advice buffer must hold one mark per syllable and the terminator at this size too.
  EXPECT_EQ(std::string(p.student.m_cPitchAdvice).size(), size_t{kMaxGradedSyllables});
}

// A tutor whose peak finders find no peak (every value below what they look
// for) makes them answer -1; no mark lands outside the syllables.
TEST(GradeAgainstTutor, TutorWithoutPeaksMarksOnlyStudentSyllables) {
  const struct {
    const char* name;
    void (*change)(FakeStudent&);
  } cases[] = {
      {"durations -2", [](FakeStudent& t) { t.syllableDuration.assign(5, -2); }},
      {"pitches -5", [](FakeStudent& t) { t.syllablePitch.assign(5, -5); }},
      {"intensities -1", [](FakeStudent& t) { t.syllableIntensity.assign(5, -1.0); }},
      {"intensities NaN", [](FakeStudent& t) { t.syllableIntensity.assign(5, std::nan("")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(English, kFiveSyllables);
    c.change(p.tutor);
    int first, second, third;
    // The finders report positions through their pointers, -1 standing for none. Calling them here
    // proves the premise that this tutor has at least one measure without a peak.
    p.tutor.FindLongDurationSyallbles(&first, &second, &third);
    // The next finder writes to the same variables, so the answer is saved before that call.
    const bool timing = first == -1;
    p.tutor.FindHighPitchSyallbles(&first, &second, &third);
    const bool pitch = first == -1;
    p.tutor.FindHighIntensitySyallbles(&first, &second, &third);
    ASSERT_TRUE(timing || pitch || first == -1);
    pemu::DiagCapture quiet;
    ASSERT_GE(p.Grade(), 0);
    const FakeGradedAudio& s = p.student;
    for (const char* advice : {s.m_cPitchAdvice, s.m_cTimingAdvice, s.m_cIntensityAdvice})
      EXPECT_EQ(std::strlen(advice), 5u);
    for (const std::vector<int>* scores :
         {&s.m_nSyllablePitchScoreArry, &s.m_nSyllableTimingScoreArry,
          &s.m_nSyllableIntensityScoreArry}) {
      // Guards the loop over the values, which an empty array would pass without a check.
      ASSERT_EQ(scores->size(), 5u);
      for (int v : *scores) EXPECT_TRUE(v >= 0 && v <= 100) << v;
    }
  }
}

TEST(GradeAgainstTutor, FailedPronunciationKeepsFlagAndTotalAndRegradesCleanly) {
  Pair p(Mandarin, {{"ma"}, {"bd"}});  // the second syllable has no vowel
  pemu::DiagCapture capture;
  EXPECT_EQ(p.Grade(), -1);
  EXPECT_FALSE(p.student.m_bGraded);
  EXPECT_EQ(p.student.m_nTotalScore, 0);
  // The steps before the pronunciation leave their arrays with the object.
  EXPECT_EQ(p.student.m_nSyllableTimingScoreArry.size(), 2u);

  // The next grading starts from scratch.
  FillUtterance(p.student, Mandarin, {{"ma"}, {"ba"}});
  // The same objects are filled again, so the arrays left by the failed run must not show up in
  // the new sizes.
  FillUtterance(p.tutor, Mandarin, {{"ma"}, {"ba"}});
  EXPECT_EQ(p.Grade(), 100);
  EXPECT_TRUE(p.student.m_bGraded);
  EXPECT_EQ(p.student.m_nWordScoreArry.size(), 2u);

  // A failure after a success leaves the earlier flag and total.
  FillUtterance(p.student, Mandarin, {{"ma"}, {"bd"}});
  FillUtterance(p.tutor, Mandarin, {{"ma"}, {"bd"}});
  EXPECT_EQ(p.Grade(), -1);
  // The flag and total still describe the earlier success, so the return value is what tells how
  // the latest grading ended.
  EXPECT_TRUE(p.student.m_bGraded);
  EXPECT_EQ(p.student.m_nTotalScore, 100);
  EXPECT_TRUE(p.student.m_nWordScoreArry.empty());
}

// A negative probability of a good alignment: a model was missing.
TEST(GradeAgainstTutor, AnAnalysisThatCannotBeJudgedIsNotGraded) {
  FakeGradedAudio student, tutor;
  FillUtterance(student, English, {{"si"}, {"Su"}});
  FillUtterance(tutor, English, {{"si"}, {"Su"}});
  student.probOfGoodAlignment = -1;
  EXPECT_EQ(student.GradeAgainstTutor(&tutor), -1);
  EXPECT_FALSE(student.m_bGraded);
  EXPECT_EQ(student.GetTotalScore(), 0);
  // The answer is -1 here, whereas pronunciation-only grading returns 0 when a syllable cannot be
  // scored.
  EXPECT_EQ(student.GradePronunOnly(), -1);
  EXPECT_FALSE(student.m_bGraded);
}

TEST(GradeAgainstTutor, UnknownLanguageFailsWithMessages) {
  Pair p(English, {{"tA"}});
  // Both sides change, otherwise the language comparison would end the grading with 0 before the
  // steps are reached.
  p.student.language = p.tutor.language = static_cast<LanguageType>(4);
  pemu::DiagCapture capture;
  EXPECT_EQ(p.Grade(), -1);
  const std::string errors = capture.error();
  // One call yields the messages of timing, intensity and pronunciation, so an unknown language in
  // an earlier step does not stop the later ones.
  for (const char* message :
       {"Error in GradedAudio::CalculateProbOfGoodTiming(), unknown LanguageType.\n",
        "Error in GradedAudio::GradeIntensity(), unknown LanguageType.\n",
        "Error in GradedAudio::GradePhonemePronunMFCC(), unknown LanguageType.\n",
        "Unkonwn Language Type in GradedAudio::GradePhonemePronunMFCC()\n"})
    EXPECT_NE(errors.find(message), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// Copies and pronunciation-only grading

TEST(GradingResult, CopiesOwnTheirArrays) {
  Pair p(English, kFiveSyllables);
  SetPhonemeScore(p.student, 0, 40);
  ASSERT_GE(p.Grade(), 0);
  GradingResult copy = p.student;
  EXPECT_EQ(copy.m_nPhonemePronunScoreArry, p.student.m_nPhonemePronunScoreArry);
  EXPECT_EQ(copy.m_nTotalScore, p.student.m_nTotalScore);
  EXPECT_EQ(Advice(copy.m_cTimingAdvice), Advice(p.student.m_cTimingAdvice));
  // 7 differs from the score of 40 set above, so an array shared with the copy would show in the
  // student.
  copy.m_nPhonemePronunScoreArry[0] = 7;
  EXPECT_NE(p.student.m_nPhonemePronunScoreArry[0], 7);

  GradingResult assigned;
  // Assignment must replace these three entries with the two word scores, not append to them.
  assigned.m_nWordScoreArry = {1, 2, 3};
  assigned = p.student;
  EXPECT_EQ(assigned.m_nWordScoreArry, p.student.m_nWordScoreArry);
  p.student.ReleaseMemory();
  EXPECT_TRUE(p.student.m_nWordScoreArry.empty());
  EXPECT_EQ(assigned.m_nWordScoreArry.size(), 2u);
  EXPECT_TRUE(p.student.m_bGraded);  // the flag and scores stay
}

TEST(GradePronunOnly, TotalIsPronunciationTimesAlignmentProbability) {
  FakeGradedAudio s;
  FillUtterance(s, English, kFiveSyllables);
  // The onset of 50 makes the first syllable 0.6 * 100 + 0.4 * 50 = 80, the mean of the five
  // syllables 96 and the total 0.9 * 96 = 86.4, cut to 86.
  SetPhonemeScore(s, 0, 50);
  s.probOfGoodAlignment = 0.9;
  const int total = s.GradePronunOnly();
  // m_nPronunScore is kept without the probability, which enters the total alone.
  EXPECT_EQ(total, static_cast<int>(0.9 * s.m_nPronunScore));
  EXPECT_LT(s.m_nPronunScore, 100);
  // Aspects that are not graded are reported as 100.
  EXPECT_EQ(s.m_nPitchScore, 100);
  EXPECT_EQ(s.m_nTimingScore, 100);
  EXPECT_EQ(s.m_nIntensityScore, 100);
  EXPECT_TRUE(s.m_bGraded);
  EXPECT_EQ(s.m_nPhonemePronunScoreArry.size(), 11u);
  EXPECT_EQ(s.m_nSyllablePronunScoreArry.size(), 5u);
  // No word or timing scores exist after this kind of grading, so these arrays must not be
  // indexed.
  EXPECT_TRUE(s.m_nWordScoreArry.empty());
  EXPECT_TRUE(s.m_nSyllableTimingScoreArry.empty());

  // A failed grading scores 0, also after a successful one.
  FillUtterance(s, Mandarin, {{"bd"}});
  EXPECT_EQ(s.GradePronunOnly(), 0);
  EXPECT_EQ(s.m_nPronunScore, 0);
}

// ---------------------------------------------------------------------------
// Pronunciation

struct SyllableCase {
  LanguageType language;
  // One character is one phoneme, and phonemeScores has one entry per character.
  std::string syllable;
  std::vector<int> phonemeScores;
  double goodness;
  int expected;  // -1: the grading fails
};

TEST(GradeSyllablePronun, CombinesOnsetVowelAndCoda) {
  // In "stiItk" the vowels 61 and 62 average to 61 and count 30.5, the onset 80 counts 20 and the
  // coda 45 counts 11.25; the sum 61.75 is cut to 61. Consonants alone are accepted in English,
  // limited to a single one in Japanese and refused in Mandarin.
  const SyllableCase cases[] = {
      {English, "str", {90, 60, 30}, 1, 60},       // consonants only: their mean
      {English, "tAk", {80, 60, 100}, 1, 75},      // 0.5 V + 0.25 O + 0.25 C
      {English, "tAk", {80, 60, 100}, 0.5, 37},    // times the goodness factor
      {English, "iI", {91, 90}, 1, 90},            // integer mean of the vowels
      {English, "ti", {80, 61}, 1, 68},            // 0.6 V + 0.4 O
      {English, "it", {61, 80}, 1, 68},            // 0.6 V + 0.4 C
      {English, "stiItk", {90, 70, 61, 62, 50, 41}, 1, 61},  // 30.5 + 20 + 11.25
      {Mandarin, "bp", {90, 90}, 1, -1},
      {Mandarin, "ma", {100, 100}, 1, 100},
      {Japanese, "n", {70}, 1, 70},
      {Japanese, "nm", {70, 70}, 1, -1},
      // Only the first seven phonemes count: the eighth (0) is dropped.
      {English, "stritsta", {100, 100, 100, 100, 100, 100, 100, 0}, 1, 100},
  };
  for (const SyllableCase& c : cases) {
    FakeGradedAudio s;
    FillUtterance(s, c.language, {{c.syllable}});
    s.probGoodSyllable = {c.goodness};
    // Set directly, because the step reads phoneme scores and runs here without the one that
    // derives them from posteriors.
    s.m_nPhonemePronunScoreArry = c.phonemeScores;
    pemu::DiagCapture capture;
    const int result = s.Grader().GradeSyllablePronun();
    if (c.expected < 0) {
      EXPECT_EQ(result, -1) << c.syllable;
    } else {
      ASSERT_EQ(result, 0) << c.syllable;
      EXPECT_EQ(s.m_nSyllablePronunScoreArry[0], c.expected) << c.syllable;
    }
    // With one character per phoneme the string length is the phoneme count. Too many phonemes
    // bring a warning, not a failure.
    if (c.syllable.size() > 7) {
      EXPECT_EQ(capture.error(), "WARNING! Too many phonemes in a syllable:8\n");
    }
  }
}

TEST(GradePronunciation, AveragesSyllablesAndFailsWithoutThem) {
  FakeGradedAudio s;
  FillUtterance(s, English, {{"tA", "i"}});
  SetPhonemeScore(s, 2, 75);  // the second syllable scores 75
  // No tutor is needed: pronunciation is judged from the student's own posteriors. The integer
  // mean of 100 and 75 is 87.
  EXPECT_EQ(s.Grader().GradePronunciation(nullptr), (100 + 75) / 2);

  // An empty syllable (two syllables starting at one phoneme) fails.
  FillUtterance(s, English, {{"tA", "i"}});
  // The first syllable runs from phoneme 0 to phoneme 0 and so contains none.
  s.syllableStart = {0, 0, 2};
  // Grown to match the three syllables, so the failure comes from the empty syllable and not from
  // a short array.
  s.probGoodSyllable.assign(3, 1);
  EXPECT_EQ(s.Grader().GradePronunciation(nullptr), -1);

  s.SetSyllableCount(0);
  EXPECT_EQ(s.Grader().GradePronunciation(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Pitch

struct PitchCase {
  const char* name;
  LanguageType language;
  Words words;
  std::vector<int> student, tutor;  // syllable pitches
  // Scales the student's syllable scores but not the utterance score: with 1, 0.5 and 0.25 the
  // syllables score 100, 50 and 25 while the pitch score stays 100.
  std::vector<double> goodness;     // empty: 1
  // '-' is no remark. Upper case marks one side's highest syllable when it is missing from the
  // other side's top three, lower case a smaller shift in rank.
  std::string advice;
  std::vector<int> scores;
  int pitchScore;
};

TEST(GradePitch, PeaksAndWordStress) {
  // Syllables are compared by rank, so absolute pitch does not matter. In the two-syllable English
  // word 'h' costs 11 and 'l' 8, and the moved stress 30 more each: 59 and 62. At contrast 1.4 the
  // utterance loses 5 * 16 = 80 and keeps 20; at 1.5 it gets 0.
  const PitchCase cases[] = {
      {"same ranking", English, {{"ta"}, {"bi", "so"}, {"me"}}, {120, 150, 100, 130},
       {140, 200, 90, 160}, {}, "----", {100, 100, 100, 100}, 100},
      {"same ranking, goodness", Japanese, {{"ta", "bi", "so"}}, {120, 150, 100},
       {140, 200, 90}, {1, 0.5, 0.25}, "---", {100, 50, 25}, 100},
      // The student's highest is the tutor's second: 'h' -11, and the second
      // is the tutor's highest: 'l' -8; p = 5, times 16 in one English word of
      // two syllables; the stress contrast 150/100 counts the word.
      {"one word, contrast 1.5", English, {{"tA", "bi"}}, {150, 100}, {100, 150}, {}, "hl",
       {59, 62}, 0},
      {"one word, contrast 1.4", English, {{"tA", "bi"}}, {150, 100}, {100, 140}, {}, "hl",
       {59, 62}, 20},
      {"Japanese, no word stress", Japanese, {{"ta", "bi"}}, {150, 100}, {100, 150}, {}, "hl",
       {89, 92}, 95},
      // Two English words: no multiplication.
      {"two words", English, {{"tA"}, {"bi"}}, {150, 100}, {100, 150}, {}, "hl", {89, 92}, 95},
      // The student's highest is the tutor's third: -22.
      {"highest is tutor's third", Japanese, {{"ta", "bi", "so"}}, {200, 150, 100},
       {100, 150, 200}, {}, "h--", {78, 100, 100}, 92},
      // The student's second is none of the tutor's first two: 'h' -30.
      {"second elsewhere", Japanese, {{"ta", "bi", "so"}}, {200, 150, 100}, {150, 100, 200},
       {}, "hh-", {89, 70, 100}, 92},
      // Four syllables: the tutor's highest is none of the student's three.
      {"tutor's highest missed", English, {{"ta"}, {"bi"}, {"so"}, {"me"}},
       {100, 150, 120, 200}, {200, 150, 120, 100}, {}, "L--H", {57, 100, 100, 56}, 84},
  };
  for (const PitchCase& c : cases) {
    Pair p(c.language, c.words);
    p.student.syllablePitch = c.student;
    p.tutor.syllablePitch = c.tutor;
    if (!c.goodness.empty()) p.student.probGoodSyllable = c.goodness;
    EXPECT_EQ(p.Grader().GradePitch(&p.tutor), c.pitchScore) << c.name;
    EXPECT_EQ(Advice(p.student.m_cPitchAdvice), c.advice) << c.name;
    EXPECT_EQ(p.student.m_nSyllablePitchScoreArry, c.scores) << c.name;
  }
}

TEST(GradePitch, WordContrastOfUnvoicedTutorSyllable) {
  Pair p(English, {{"tA", "bi"}, {"so"}});
  p.student.syllablePitch = {150, 100, 90};
  p.tutor.syllablePitch = {0, 150, 90};
  p.Grader().GradePitch(&p.tutor);
  // The contrast is taken from the tutor, 150 over 0 here, and 1e10 stands in for the division by
  // zero. A word of one syllable has contrast 1.
  EXPECT_EQ(p.student.GetWordPitchConstrast(0), 1e10);
  EXPECT_EQ(p.student.GetWordPitchConstrast(1), 1.0);
}

TEST(GradePitch, MandarinToneScoresAndAdvice) {
  Pair p(Mandarin, {{"ma"}, {"ba"}, {"da"}});
  p.tutor.toneProb = {{1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0.2, 0.2, 0.2, 0.2, 0.2}};
  p.student.toneProb = {{0.5, 0.5, 0, 0, 0}, {0.1, 0.2, 0.6, 0.05, 0.05},
                        {0.3, 0.3, 0.2, 0.1, 0.1}};
  p.student.probGoodSyllable = {0.5, 0.5, 0.5};  // not applied to tones
  const int score = p.Grader().GradePitch(&p.tutor);
  const std::vector<int>& s = p.student.m_nSyllablePitchScoreArry;
  EXPECT_EQ(s[0], 93);
  // Tutor entries of 0 enter as 1e-10, which makes their terms negligible. What counts is ln(1 /
  // 0.6) = 0.51 at ten points per unit, so 94.9 is cut to 94.
  EXPECT_EQ(s[1], static_cast<int>(100 - 10 * std::log(1 / 0.6)) > 0
                      ? static_cast<int>(100 - 10 * (1e-10 * std::log(1e-10 / 0.1) +
                                                     1e-10 * std::log(1e-10 / 0.2) +
                                                     std::log(1 / 0.6) +
                                                     2 * 1e-10 * std::log(1e-10 / 0.05)))
                      : 0);
  // 93 + 94 + 98 = 285, so the pitch score is 95.
  EXPECT_EQ(score, (s[0] + s[1] + s[2]) / 3);
  // The middle digit is 2, the entry where both the tutor's and the student's row peak.
  EXPECT_EQ(Advice(p.student.m_cPitchAdvice), "020");
}

TEST(GradePitch, SegmentRatioAndUnknownLanguage) {
  Pair p(English, {{"tA", "bi"}});
  p.student.pitchSegments = 5;
  p.tutor.pitchSegments = 2;
  p.Grader().GradePitch(&p.tutor);
  // 5 segments against 2 are expected as 2.0, the whole-number quotient, not 2.5.
  EXPECT_EQ(p.student.m_dPitchSegmentRatio, 2.0);
  p.tutor.pitchSegments = 0;
  p.Grader().GradePitch(&p.tutor);
  EXPECT_EQ(p.student.m_dPitchSegmentRatio, 100.0);

  p.student.language = static_cast<LanguageType>(0);
  pemu::DiagCapture capture;
  // The tutor is still English: run alone, the step goes by the student's language and does not
  // compare the two.
  EXPECT_EQ(p.Grader().GradePitch(&p.tutor), -1);
  EXPECT_EQ(capture.error(),
            "Error in GradedAudio::GradePhonemePronunMFCC(), unknown LanguageType.\n");
}

// ---------------------------------------------------------------------------
// Timing

// Ten phonemes over samples 0..1000, phonemes 2, 5 and 7 (the quarter, half
// and three-quarter marks) starting at the given positions.
void PlaceQuarters(FakeStudent& u, LanguageType language, double p25, double p50, double p75) {
  FillUtterance(u, language, {{"tA", "bi", "sI", "mE", "kA"}});
  for (int i = 0; i < 10; ++i) u.phonemeStart[i] = i * 100;
  // Moves the three marks off the even grid without touching their neighbours, so starts may fall
  // out of order: 0.3 puts phoneme 5 at 300 while phoneme 4 stays at 400.
  u.phonemeStart[2] = static_cast<int>(p25 * 1000);
  u.phonemeStart[5] = static_cast<int>(p50 * 1000);
  u.phonemeStart[7] = static_cast<int>(p75 * 1000);
  // Must follow the moves, as an end is the next phoneme's start.
  for (int i = 0; i < 9; ++i) u.phonemeEnd[i] = u.phonemeStart[i + 1];
  // Fixes the length at 1000, so a start divided by it gives back the fraction passed in.
  u.phonemeEnd[9] = 1000;
}

TEST(CalculateProbOfGoodTiming, RatiosAgainstLanguageThreshold) {
  struct Case {
    LanguageType language;
    double student[3];
    double expectedRatios[3];
    // Kept as float: written as a double the value would differ in its last digits and the exact
    // comparison below could fail.
    float threshold;
  };
  // The ratio at a mark is the smaller fraction over the larger, so early and late count alike:
  // 0.1 against 0.2 and 0.4 against 0.2 both give 0.5.
  const Case cases[] = {
      {English, {0.1, 0.5, 0.8}, {0.5, 1, 1}, 0.38418f},   // P = 0.5: 1
      {English, {0.1, 0.3, 0.8}, {0.5, 0.6, 1}, 0.38418f},  // P = 0.3
      {Mandarin, {0.1, 0.3, 0.8}, {0.5, 0.6, 1}, 0.403479f},
      {Japanese, {0.4, 0.5, 0.4}, {0.5, 1, 0.5}, 0.399598f},
  };
  for (const Case& c : cases) {
    FakeGradedAudio s;
    FakeStudent t;
    PlaceQuarters(t, c.language, 0.2, 0.5, 0.8);
    PlaceQuarters(s, c.language, c.student[0], c.student[1], c.student[2]);
    const double factor = s.Grader().CalculateProbOfGoodTiming(&t);
    EXPECT_DOUBLE_EQ(s.m_dTimingRatio25, c.expectedRatios[0]);
    EXPECT_DOUBLE_EQ(s.m_dTimingRatio50, c.expectedRatios[1]);
    EXPECT_DOUBLE_EQ(s.m_dTimingRatio75, c.expectedRatios[2]);
    const double product = s.m_dTimingRatio25 * s.m_dTimingRatio50 * s.m_dTimingRatio75;
    // A product above the threshold counts as perfect; below it the factor falls in proportion.
    // The Japanese row has 0.5 * 1 * 0.5 = 0.25, and 0.25 / 0.399598 = 0.626.
    EXPECT_EQ(factor, product > c.threshold ? 1.0 : product / c.threshold);
  }
  FakeGradedAudio s;
  FakeStudent t;
  PlaceQuarters(t, English, 0.2, 0.5, 0.8);
  PlaceQuarters(s, English, 0.1, 0.3, 0.8);
  EXPECT_NEAR(s.Grader().CalculateProbOfGoodTiming(&t), 0.78088, 5e-6);

  // Six phonemes: 1 whatever the student does.
  FillUtterance(t, English, {{"tAt", "bib"}});
  FillUtterance(s, English, {{"tAt", "bib"}});
  s.phonemeStart = {0, 10, 20, 30, 40, 990};
  EXPECT_EQ(s.Grader().CalculateProbOfGoodTiming(&t), 1.0);
  EXPECT_EQ(s.m_dTimingRatio50, 1.0);

  // Phonemes all at the utterance start: the same place, no division by 0.
  PlaceQuarters(t, English, 0.2, 0.5, 0.8);
  PlaceQuarters(s, English, 0.0, 0.5, 0.8);
  s.phonemeStart[1] = 0;
  t.phonemeStart[2] = 0;
  EXPECT_EQ(s.Grader().CalculateProbOfGoodTiming(&t), 1.0);
  EXPECT_EQ(s.m_dTimingRatio25, 1.0);
}

TEST(FindUnnecessaryPauses, LongStudentGapWhereTutorHasNone) {
  struct Case {
    int studentGap, tutorGap;
    bool flagged;
  };
  // The student's gap must exceed 11025 and the tutor's must stay below 5513; the rows sit on both
  // sides of both limits.
  const Case cases[] = {
      {11026, 5512, true}, {11026, 5513, false}, {11025, 0, false}, {20000, 0, true}};
  for (const Case& c : cases) {
    Pair p(English, {{"tA"}, {"bi"}, {"so"}});
    // Move the third syllable's phonemes back by the gap.
    for (int i = 4; i < 6; ++i) {
      // Shifting start and end together keeps the phoneme lengths, so the gap before the third
      // syllable is the sole change.
      p.student.phonemeStart[i] += c.studentGap;
      p.student.phonemeEnd[i] += c.studentGap;
      p.tutor.phonemeStart[i] += c.tutorGap;
      p.tutor.phonemeEnd[i] += c.tutorGap;
    }
    // Left by an earlier step in a full grading; it multiplies the timing score, so it is set to 1
    // here.
    p.student.m_dProbOfGoodTiming = 1;
    const int timing = p.Grader().GradeTiming(&p.tutor);
    EXPECT_FALSE(p.student.m_bUnnecessaryPause[0]);
    EXPECT_FALSE(p.student.m_bUnnecessaryPause[1]);
    EXPECT_EQ(p.student.m_bUnnecessaryPause[2], c.flagged) << c.studentGap << " " << c.tutorGap;
    EXPECT_EQ(p.student.m_nSyllableTimingScoreArry[2], c.flagged ? 0 : 100);
    // The pause costs the utterance 30 points, while the syllable after it drops to 0.
    EXPECT_EQ(timing, c.flagged ? 70 : 100);
  }
}

struct TimingCase {
  const char* name;
  LanguageType language;
  Words words;
  std::vector<int> student, tutor;  // syllable durations
  std::string advice;
  std::vector<int> scores;
  int penalty;  // GradeUttTiming's
  int timingScore;
};

TEST(GradeTiming, LongestSyllablesAndWordStress) {
  // Two rows straddle the word-stress limit: a contrast of 1.785 leaves the score at 95, 1.786
  // brings it to 0. In that word 's' costs 3 and 'l' 11, and the moved stress 25 more each, giving
  // 72 and 64. Japanese has no stress deduction and gets 97 and 89.
  const TimingCase cases[] = {
      {"single syllable", English, {{"tA"}}, {5000}, {2000}, "-", {100}, 0, 100},
      // Student's longest is the tutor's second (-11 'l'), the second is the
      // tutor's longest (-3 's'); in one English word the stress moves too
      // (-25 each) and 3570/2000 = 1.785 does not count the word.
      {"contrast 1.785", English, {{"tA", "bi"}}, {2000, 3570}, {3570, 2000}, "sl", {72, 64}, 5,
       95},
      {"contrast 1.786", English, {{"tA", "bi"}}, {2000, 3572}, {3572, 2000}, "sl", {72, 64}, 5,
       0},
      {"Japanese, no word stress", Japanese, {{"ta", "bi"}}, {2000, 3572}, {3572, 2000}, "sl",
       {97, 89}, 5, 95},
      // Four syllables: the student's longest is none of the tutor's three
      // ('L' -44), its second none of the tutor's first two ('l' -12), and the
      // tutor's longest none of the student's three ('S', 0).
      {"tutor's longest missed", Mandarin, {{"ma"}, {"ba"}, {"da"}, {"ta"}},
       {1000, 2000, 3000, 4000}, {4000, 3000, 2000, 1000}, "S-lL", {0, 100, 88, 56}, 20, 80},
  };
  for (const TimingCase& c : cases) {
    Pair p(c.language, c.words);
    p.student.syllableDuration = c.student;
    p.tutor.syllableDuration = c.tutor;
    p.student.m_dProbOfGoodTiming = 1;
    UtteranceGrader g = p.Grader();
    EXPECT_EQ(g.GradeTiming(&p.tutor), c.timingScore) << c.name;
    EXPECT_EQ(Advice(p.student.m_cTimingAdvice), c.advice) << c.name;
    EXPECT_EQ(p.student.m_nSyllableTimingScoreArry, c.scores) << c.name;
  }
}

TEST(GradeTiming, GoodnessAppliesTwiceAndShapeFactorScalesTheScore) {
  Pair p(Japanese, {{"ta", "bi"}});
  p.student.probGoodSyllable = {0.5, 1};
  p.student.m_dProbOfGoodTiming = 0.5;
  // The half comes from the shape factor; the first syllable's goodness does not lower the
  // utterance score.
  EXPECT_EQ(p.Grader().GradeTiming(&p.tutor), 50);
  // Goodness enters twice, 100 * 0.5 * 0.5 = 25. The second syllable stays at 100 because the
  // shape factor does not reach the syllable scores.
  EXPECT_EQ(p.student.m_nSyllableTimingScoreArry, (std::vector<int>{25, 100}));
}

TEST(CalculateSylTimingPercent, NormalisedAndGuarded) {
  Pair p(English, {{"tA", "bi"}});
  p.student.syllableDuration = {8000, 4000};
  p.tutor.syllableDuration = {4000, 0};
  for (int i = 0; i < 4; ++i) p.student.phonemeEnd[i] += 2000;  // twice as long overall
  p.Grader().CalculateSylTimingPercent(&p.tutor);
  // The first syllable is twice as long as the tutor's, in an utterance twice as long, so it is at
  // 100 percent. A tutor syllable of length 0 gives 1000 instead of a division by zero.
  EXPECT_EQ(p.student.m_nSyllableTimingPercentArry, (std::vector<int>{100, 1000}));

  // Tutor of no length: reported, ratio 1.
  for (int i = 0; i < 4; ++i) p.tutor.phonemeEnd[i] = p.tutor.phonemeStart[i];
  pemu::DiagCapture capture;
  p.Grader().CalculateSylTimingPercent(&p.tutor);
  EXPECT_EQ(capture.error(),
            "ERROR! nTutorUttLength==0 in GradedAudio::CalculateSylTimingPercent()\n");
  // With the length ratio taken as 1, 8000 / 4000 is left unnormalised at 200.
  EXPECT_EQ(p.student.m_nSyllableTimingPercentArry[0], 200);

  // A percent beyond any int is clamped.
  FillUtterance(p.tutor, English, {{"tA", "bi"}}, 1000000);
  p.tutor.syllableDuration = {1, 1};
  // INT_MAX against a tutor syllable of 1 gives a percent far above the int range, and converting
  // such a double to int is undefined behaviour without the clamp.
  p.student.syllableDuration = {INT_MAX, 1};
  p.Grader().CalculateSylTimingPercent(&p.tutor);
  EXPECT_EQ(p.student.m_nSyllableTimingPercentArry[0], INT_MAX);
}

// ---------------------------------------------------------------------------
// Intensity

struct IntensityCase {
  const char* name;
  LanguageType language;
  Words words;
  std::vector<double> student, tutor;
  std::string advice;
  std::vector<int> scores;
  int intensityScore;
};

TEST(GradeIntensity, LoudestSyllablesAndWordStress) {
  // Ranks decide, not levels: a tutor ten times louder still matches. The swapped case deducts 6,
  // the larger of its two penalties, not their sum. Unlike pitch, a single English word has no
  // multiplied penalty: contrast 3.5 keeps 94, while 4 passes the limit and drops to 0.
  const IntensityCase cases[] = {
      {"same ranking", English, {{"tA"}, {"bi", "so"}}, {3, 2, 1}, {30, 20, 10}, "---",
       {100, 100, 100}, 100},
      // The student's loudest is the tutor's second: 'h' -11, p = 5; the second
      // is the tutor's loudest: 'l' -8, p = 6.
      {"swapped", Japanese, {{"ta", "bi"}}, {2, 1}, {1, 2}, "hl", {89, 92}, 94},
      // English word stress: 'h' and 'l' -20 each; 4/1 > 3.55139 counts the word.
      {"word contrast 4", English, {{"tA", "bi"}}, {2, 1}, {1, 4}, "hl", {69, 72}, 0},
      {"word contrast 3.5", English, {{"tA", "bi"}}, {2, 1}, {1, 3.5}, "hl", {69, 72}, 94},
      // Four syllables: the tutor's loudest and second loudest are none of the
      // student's three.
      {"tutor's two loudest missed", Japanese, {{"ta"}, {"bi"}, {"so"}, {"me"}, {"ka"}},
       {1, 2, 5, 4, 3}, {5, 4, 1, 2, 3}, "LlHh-", {56, 78, 56, 70, 100}, 76},
  };
  for (const IntensityCase& c : cases) {
    Pair p(c.language, c.words);
    p.student.syllableIntensity = c.student;
    p.tutor.syllableIntensity = c.tutor;
    EXPECT_EQ(p.Grader().GradeIntensity(&p.tutor), c.intensityScore) << c.name;
    EXPECT_EQ(Advice(p.student.m_cIntensityAdvice), c.advice) << c.name;
    EXPECT_EQ(p.student.m_nSyllableIntensityScoreArry, c.scores) << c.name;
  }
}

TEST(GradeSylIntensity, MandarinSyllableByLoudnessRatio) {
  // A straight line from 0 at a ratio of 0.00065 to 100 at 0.015152; a ratio of 0.01 gives 64.47.
  auto value = [](double r) { return 100 * (r - 0.00065) / (0.015152 - 0.00065); };
  struct Case {
    int percent;
    char advice;
    int value;
  };
  // Percents above 100 are turned round, as in 100 / 20000 = 0.005, so too loud and too soft are
  // measured on one band.
  const Case cases[] = {
      {100, '-', 100},
      {2, '-', 100},                                        // r = 0.02, above the band
      {1, '-', static_cast<int>(value(0.01))},              // 64.47
      {0, 'L', 0},                                          //
      {20000, 'h', static_cast<int>(value(100.0 / 20000))},  // 29.99
      {200000, 'H', 0},                                     // r = 0.0005
  };
  Pair p(Mandarin, {{"ma"}, {"ba"}, {"da"}, {"ta"}, {"ka"}, {"sa"}});
  // The step runs alone, so the scores and marks that an earlier step would set are put in place
  // first.
  p.student.m_nSyllableIntensityScoreArry.assign(6, 100);
  std::memset(p.student.m_cIntensityAdvice, '-', 6);
  int sum = 0;
  for (int i = 0; i < 6; ++i) {
    p.student.m_nSyllableIntensityPercentArry.push_back(cases[i].percent);
    sum += cases[i].value;
  }
  EXPECT_EQ(static_cast<int>(value(0.01)), 64);
  // The values sum to 293, the integer mean is 48, and the step returns the shortfall from 100,
  // which is 52.
  EXPECT_EQ(p.Grader().GradeSylIntensity(), 100 - sum / 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(p.student.m_cIntensityAdvice[i], cases[i].advice) << cases[i].percent;
}

TEST(CalculateSylIntensityPercent, NearSilentAndSilentTutors) {
  Pair p(Mandarin, {{"ma"}, {"ba"}});
  p.tutor.syllableIntensity = {1e-300, 1000};
  p.student.syllableIntensity = {1000, 1000};
  // Percents are taken after dividing out the ratio of total loudness, 2000 over 1000, so that
  // speaking louder as a whole is not marked.
  p.Grader().CalculateSylIntensityPercent(&p.tutor);
  // R = 2: the loud syllable is at 50 percent, the near-silent one clamped.
  EXPECT_EQ(p.student.m_nSyllableIntensityPercentArry, (std::vector<int>{INT_MAX, 50}));

  p.tutor.syllableIntensity = {0, 0};
  pemu::DiagCapture capture;
  p.Grader().CalculateSylIntensityPercent(&p.tutor);
  EXPECT_EQ(capture.error(),
            "ERROR! nTutorUttTotalIntensity==0 in GradedAudio::GradeIntensity()\n");
  // With a silent tutor the percent is fixed at 1000, the same value as for a tutor syllable of no
  // length in the timing.
  EXPECT_EQ(p.student.m_nSyllableIntensityPercentArry, (std::vector<int>{1000, 1000}));

  // The whole grading stays within range against a near-silent tutor.
  p.tutor.syllableIntensity = {1e-300, 1000};
  capture.Clear();
  EXPECT_GE(p.Grade(), 0);
  // A percent of INT_MAX turns into a ratio near 0, hence 'H' and a value of 0; 50 percent lies
  // above the band and counts 100.
  EXPECT_EQ(Advice(p.student.m_cIntensityAdvice), "H-");
  EXPECT_EQ(p.student.m_nIntensityScore, 100 - (0 + 100) / 2);
}

// ---------------------------------------------------------------------------
// Words

struct WordCase {
  const char* name;
  std::vector<int> pronun, pitch, timing, intensity;  // per syllable of one word
  std::vector<int> expected;                          // pronun, pitch, timing, intensity
};

TEST(GradeWords, SyllableScoresIntoWordScores) {
  // The rows fit one rule for pitch, timing and intensity: the two lowest syllables added, less
  // 100, not below 0. So 90 and 70 give 60, 50 and 40 give 0, and 90, 90 and 91 give 80.
  // Pronunciation is the integer mean, 99 for 100 and 99.
  const WordCase cases[] = {
      {"one syllable", {70}, {80}, {90}, {60}, {70, 80, 90, 60}},
      {"two syllables", {100, 99}, {90, 70}, {50, 40}, {100, 100}, {99, 60, 0, 100}},
      {"three syllables", {100, 100, 100}, {100, 100, 99}, {0, 0, 0}, {90, 90, 91},
       {100, 99, 0, 80}},
  };
  for (const WordCase& c : cases) {
    const int k = static_cast<int>(c.pronun.size());
    FakeGradedAudio s;
    FillUtterance(s, English, {std::vector<std::string>(k, "i")});
    // The four syllable arrays are the input of GradeWords, set here in place of the steps that
    // fill them.
    s.m_nSyllablePronunScoreArry = c.pronun;
    s.m_nSyllablePitchScoreArry = c.pitch;
    s.m_nSyllableTimingScoreArry = c.timing;
    s.m_nSyllableIntensityScoreArry = c.intensity;
    s.Grader().GradeWords();
    EXPECT_EQ(s.GetWordPronunScore(0), c.expected[0]) << c.name;
    EXPECT_EQ(s.GetWordPitchScore(0), c.expected[1]) << c.name;
    EXPECT_EQ(s.GetWordTimingScore(0), c.expected[2]) << c.name;
    EXPECT_EQ(s.GetWordIntensityScore(0), c.expected[3]) << c.name;
    // A single syllable passes its pronunciation score on as the word score. The two-syllable row
    // gives 12 + 49.5 + 0 + 10 = 71.5, cut to 71.
    const int total = k == 1 ? c.expected[0]
                             : static_cast<int>(0.2 * c.expected[1] + 0.5 * c.expected[0] +
                                                0.2 * c.expected[2] + 0.1 * c.expected[3]);
    EXPECT_EQ(s.GetWordScore(0), total) << c.name;
  }
}

TEST(GradeWords, WordWithoutSyllablesScoresZero) {
  FakeGradedAudio s;
  FillUtterance(s, English, {{"i"}, {"i"}});
  s.wordStartSyllable = {0, 1};
  s.wordNumSyllables = {0, 2};  // the first word has no syllable
  s.m_nSyllablePronunScoreArry = {90, 70};
  s.m_nSyllablePitchScoreArry = {90, 70};
  s.m_nSyllableTimingScoreArry = {90, 70};
  s.m_nSyllableIntensityScoreArry = {90, 70};
  // The first word owns no syllable and the second starts at syllable 1, so syllable 0 with its 90
  // belongs to no word and must not reach a word score.
  s.wordNumSyllables = {0, 1};
  s.Grader().GradeWords();
  EXPECT_EQ(s.m_nWordScoreArry, (std::vector<int>{0, 70}));
  EXPECT_EQ(s.m_nWordPitchScoreArry, (std::vector<int>{0, 70}));
}

// ---------------------------------------------------------------------------
// Getters and print-out

TEST(GradingResult, GettersOfNewAndGradedObjects) {
  Pair p(English, {{"tA", "bi"}});
  // Swapped peaks, as in the pitch table: 'h' with 59 and 'l' with 62, and a tutor contrast of 150
  // / 100 = 1.5.
  p.student.syllablePitch = {150, 100};
  p.tutor.syllablePitch = {100, 150};
  ASSERT_GE(p.Grade(), 0);
  const GradingResult& r = p.student;
  EXPECT_EQ(r.GetTotalScore(), r.m_nTotalScore);
  EXPECT_EQ(r.GetPitchScore(), r.m_nPitchScore);
  EXPECT_EQ(r.GetPhonemePonunScore(3), r.m_nPhonemePronunScoreArry[3]);
  EXPECT_EQ(r.GetSyllablePitchScore(1), 62);
  EXPECT_EQ(r.GetSyllablePitchAdvice(0), 'h');
  EXPECT_EQ(r.GetSyllableTimingAdvice(1), '-');
  EXPECT_EQ(r.GetWordPitchConstrast(0), 1.5);
  EXPECT_EQ(r.GetWordTimingConstrast(0), 1.0);
  EXPECT_EQ(r.GetWordIntensityConstrast(0), 1.0);
  EXPECT_FALSE(r.GetSyllableUnnecessaryPause(1));
  EXPECT_EQ(r.GetSyllableTimingPercent(1), 100);
  EXPECT_EQ(r.GetWordIntensityPercent(0), 100);
  EXPECT_EQ(r.GetCorrectTone(0), 0);
  EXPECT_EQ(r.GetStudentTone(0), 0);
}

TEST(PrintScores, WritesResultsInOrder) {
  Pair p(English, {{"tA", "bi"}, {"so"}});
  // The first word's scores follow from the syllables: 48 + 70 - 100 = 18 in pitch, and 83.6 cut
  // to 83 in total.
  p.student.syllablePitch = {150, 100, 120};
  p.student.signalNoiseRatio = 12.5;
  p.student.words = {L"hello", L"w\u00f6rld"};
  p.Grade();
  // Opened after the grading, so the print-out is compared without messages from it.
  pemu::DiagCapture capture;
  p.student.PrintScores();
  // Pitch: the student's highest is the tutor's third (-22 'h'), its second
  // the tutor's highest (-8 'l'); the first word's stress moves (-30 each).
  EXPECT_EQ(capture.output(),
            "Sentence Text=[hello w\xc3\xb6rld ]\n"
            "================== Scores ==================\n"
            "** UGC Penalty (m_dProbOfGoodUtt) = 1\n"
            "** S/N Ratio = 12.5\n"
            "Total Score =[99]\n"
            "Pronunciation Score =[100]\n"
            "Pitch Score =[91]\n"
            "Timing Score =[100]\n"
            "Intensity Score =[100]\n"
            "---\n"
            "Pronun Score of Phoneme =[100 100 100 100 100 100 ]\n"
            "Pronun Score of Syllable =[100 100 100 ]\n"
            "Pitch Score of Syllable =[48 70 92 ]\n"
            "Timing Score of Syllable =[100 100 100 ]\n"
            "Intensity Score of Syllable =[100 100 100 ]\n"
            "---\n"
            "Pronun Score of Word =[100 100 ]\n"
            "Pitch Score of Word =[18 92 ]\n"
            "Timing Score of Word =[100 100 ]\n"
            "Intensity Score of Word =[100 100 ]\n"
            "Total Score of Word =[83 100 ]\n");
  // 75 + 9.1 + 10 + 5 = 99.1, cut to 99.
  EXPECT_EQ(p.student.m_nTotalScore, static_cast<int>(0.75 * 100 + 0.1 * 91 + 0.1 * 100 +
                                                      0.05 * 100));
  EXPECT_EQ(p.student.m_nWordScoreArry[0],
            static_cast<int>(0.2 * 18 + 0.5 * 100 + 0.2 * 100 + 0.1 * 100));

  // Not English, timing shape below 1: the timing line, no sentence line.
  p.student.language = Japanese;
  // Set without grading again: the print-out reads the stored fields as they are.
  p.student.m_dProbOfGoodTiming = 0.25;
  capture.Clear();
  p.student.PrintScores();
  // rfind with position 0 tests for a prefix, and so shows that no sentence line comes first.
  EXPECT_EQ(capture.output().rfind("// m_dProbOfGoodTiming = 0.25\n"
                                   "================== Scores",
                                   0),
            0u);
}

}  // namespace
