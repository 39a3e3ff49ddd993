// Gradings of random tutor and student pairs: whatever the measures, every
// score stays within 0..100 and the advice has one character per syllable;
// pairs that cannot be compared are rejected.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/grading/UtteranceGrader.h"
#include "engine/stored/AlignInfo.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/FakeStudentAnalysis.h"
#include "tests/zwv5/RecordFixtures.h"

namespace {

// One seeded generator supplies both the sentences and the measures, so a run's data depends on
// the exact order of the draws before it, and a draw added or moved shifts what follows. Sentence
// gives the phonemes, FillUtterance sizes the arrays from them, Measure overwrites the values, and
// MeasureExtremes may overwrite some of them again.
class RandomUtterances {
 public:
  explicit RandomUtterances(unsigned seed) : m_rng(seed) {}

  // Both ends can be drawn, and lo must not exceed hi.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  double Real(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(m_rng);
  }
  bool Chance(double p) { return Real(0, 1) < p; }
  // An empty string would ask for Int(0, -1), which the distribution does not allow, so the symbol
  // tables in Sentence may be empty just at an index that is not drawn.
  char Pick(const char* symbols) {
    return symbols[Int(0, static_cast<int>(std::strlen(symbols)) - 1)];
  }

  // A sentence of the language: every syllable gradeable.
  std::vector<std::vector<std::string>> Sentence(LanguageType language, int maxWords = 12) {
    // Indexed by the language value, which the tests draw from 1 to 3; the empty entry 0 only
    // fills the position before them.
    static const char* kVowels[] = {"", "iIE{AOuUV@3", "ao@EMRiuU()", "aeiou"};
    static const char* kConsonants[] = {"", "pbtdkgmnNlfvTDszSZrchCJjw", "bpmfdtnlgkhjqxZCSrzcs",
                                        "bpdtXYgkfhcsCrjZzmnw"};
    std::vector<std::vector<std::string>> words(Int(1, maxWords));
    for (auto& word : words) {
      word.resize(Int(1, 4));
      for (std::string& syllable : word) {
        // Mandarin is left out because its grading fails on a syllable without a vowel, and the
        // callers need a total of 0 or more. One consonant is the limit for Japanese too: "n" can
        // be graded, "nm" cannot.
        if (language != Mandarin && Chance(0.1)) {
          syllable = std::string(1, Pick(kConsonants[language]));  // a syllabic consonant
          continue;
        }
        // A syllable has at least one vowel and at most 2 + 2 + 2 = 6 phonemes, below the seven
        // that count towards a syllable score.
        const int onset = Int(0, 2), vowels = Int(1, 2), coda = Int(0, 2);
        for (int i = 0; i < onset; ++i) syllable += Pick(kConsonants[language]);
        for (int i = 0; i < vowels; ++i) syllable += Pick(kVowels[language]);
        for (int i = 0; i < coda; ++i) syllable += Pick(kConsonants[language]);
      }
    }
    return words;
  }

  // Random measures over the sentence already filled in.
  void Measure(FakeStudent& u) {
    int position = Int(0, 5000);
    size_t syllable = 0;
    for (size_t i = 0; i < u.phonemes.size(); ++i) {
      // `syllable` counts the starts already passed, so the match relies on syllable starts in
      // ascending order.
      if (syllable < u.syllableStart.size() && u.syllableStart[syllable] == static_cast<int>(i)) {
        position += Chance(0.2) ? Int(0, 20000) : 0;  // a pause before the syllable
        ++syllable;
      }
      u.phonemeStart[i] = position;
      position += Chance(0.05) ? 0 : Int(1, 4000);
      u.phonemeEnd[i] = position;
      for (double& p : u.phonProb[i]) p = Chance(0.1) ? (Chance(0.5) ? 0.0 : 1.0) : Real(0, 1);
    }
    for (size_t s = 0; s < u.syllableStart.size(); ++s) {
      u.syllableDuration[s] = Chance(0.05) ? 0 : Int(1, 20000);
      u.syllablePitch[s] = Chance(0.2) ? 0 : Int(60, 400);
      // 1e-300 is nearly silent but not 0, so it gets past a test for zero and makes a ratio to it
      // far too large for an int.
      u.syllableIntensity[s] = Chance(0.05) ? 0.0 : Chance(0.05) ? 1e-300 : Real(0, 1e9);
      u.probGoodSyllable[s] = Chance(0.5) ? 1.0 : Real(0, 1);
      std::vector<double>& tones = u.toneProb[s];
      double sum = 0;
      for (double& t : tones) sum += (t = Chance(0.3) ? 0.0 : Real(0, 1));
      // Scales the row to sum to 1, as 0.2 and 0.6 become 0.25 and 0.75. A row drawn as zeros
      // stays so, which avoids 0 / 0.
      for (double& t : tones) t = sum > 0 ? t / sum : 0.0;
    }
    u.pitchSegments = Int(0, 10);
    // Stays at 0 or above, because a negative value means that the analysis cannot be judged and
    // the grading returns -1.
    u.probOfGoodAlignment = Chance(0.3) ? 1.0 : Chance(0.1) ? 0.0 : Real(0, 1);
    u.frameMetrics[0] = Real(0, 1.2);
    u.frameMetrics[3] = Real(-10, 0);
  }

  // A tutor's syllable measures at the edges of what they can hold and, unless
  // `measurable`, beyond what any analysis measures (negative, not finite):
  // the grader must stay within the syllables whatever a tutor says.
  void MeasureExtremes(FakeStudent& u, bool measurable) {
    static const int kInts[] = {0, 1, INT16_MAX, INT_MAX, -1, -2, -5, INT16_MIN, INT_MIN};
    static const double kReals[] = {0.0,     1e-300,  std::numeric_limits<double>::denorm_min(),
                                    FLT_MAX, DBL_MAX, 327.67,
                                    -1.0,    std::nan(""), HUGE_VAL,
                                    -HUGE_VAL};
    // Both tables list the measurable values first: index 3 is INT_MAX and index 5 is 327.67. A
    // value inserted before those positions must move these limits with it.
    const int lastInt = measurable ? 3 : static_cast<int>(std::size(kInts)) - 1;
    const int lastReal = measurable ? 5 : static_cast<int>(std::size(kReals)) - 1;
    auto anInt = [&] { return kInts[Int(0, lastInt)]; };
    auto aReal = [&] { return kReals[Int(0, lastReal)]; };
    for (size_t s = 0; s < u.syllableStart.size(); ++s) {
      if (Chance(0.5)) u.syllableDuration[s] = anInt();
      if (Chance(0.5)) u.syllablePitch[s] = anInt();
      if (Chance(0.5)) u.syllableIntensity[s] = aReal();
      // Replaced entries are not rescaled, so a row may sum to something other than 1.
      for (double& t : u.toneProb[s])
        if (Chance(0.2)) t = aReal();
    }
    if (Chance(0.3)) u.pitchSegments = anInt();
  }

 private:
  std::mt19937 m_rng;
};

// Covers the five utterance scores and the ten score arrays. The percent arrays are left out
// because they may reach INT_MAX. An empty array passes, so sizes need a separate check.
void ExpectScoresInRange(const GradingResult& r, const std::string& context) {
  auto inRange = [](int v) { return v >= 0 && v <= 100; };
  for (int v : {r.m_nTotalScore, r.m_nPronunScore, r.m_nPitchScore, r.m_nTimingScore,
                r.m_nIntensityScore})
    EXPECT_TRUE(inRange(v)) << v << " " << context;
  for (const std::vector<int>* array :
       {&r.m_nPhonemePronunScoreArry, &r.m_nSyllablePronunScoreArry, &r.m_nSyllablePitchScoreArry,
        &r.m_nSyllableTimingScoreArry, &r.m_nSyllableIntensityScoreArry,
        &r.m_nWordPronunScoreArry, &r.m_nWordPitchScoreArry, &r.m_nWordTimingScoreArry,
        &r.m_nWordIntensityScoreArry, &r.m_nWordScoreArry})
    for (int v : *array) EXPECT_TRUE(inRange(v)) << v << " " << context;
}

void ExpectAdvice(const char* advice, size_t syllables, const char* allowed,
                  const std::string& context) {
  // Ends the function on a wrong length, so the loop cannot read past the string. It also keeps
  // the terminator out of the loop, which strchr would find in any set of characters.
  ASSERT_EQ(std::strlen(advice), syllables) << context;
  for (size_t i = 0; i < syllables; ++i)
    EXPECT_NE(std::strchr(allowed, advice[i]), nullptr) << advice << " " << context;
}

TEST(GradingRandom, ScoresStayInRangeAndAdviceFitsTheSyllables) {
  RandomUtterances random(20240611);
  pemu::DiagCapture quiet;  // near-silent tutors and long syllables are reported
  for (int run = 0; run < 2000; ++run) {
    const LanguageType language = static_cast<LanguageType>(random.Int(1, 3));
    const auto sentence = random.Sentence(language);
    FakeGradedAudio student;
    FakeStudent tutor;
    // Both sides come from one sentence, so their phoneme, syllable and word counts match and a
    // rejection would be an error.
    FillUtterance(student, language, sentence);
    FillUtterance(tutor, language, sentence);
    random.Measure(student);
    random.Measure(tutor);
    const std::string context = "run " + std::to_string(run) + " " + student.phonemes;

    const int total = student.GradeAgainstTutor(&tutor);
    ASSERT_GE(total, 0) << context;
    EXPECT_EQ(total, student.m_nTotalScore);
    ExpectScoresInRange(student, context);
    const size_t n = student.syllableStart.size();
    EXPECT_EQ(student.m_nWordScoreArry.size(), sentence.size());
    ExpectAdvice(student.m_cPitchAdvice, n, language == Mandarin ? "01234" : "-HhLl", context);
    ExpectAdvice(student.m_cTimingAdvice, n, "-LlSs", context);
    ExpectAdvice(student.m_cIntensityAdvice, n, "-HhLl", context);

    // Comes last because it replaces scores checked above.
    const int pronunOnly = student.GradePronunOnly();
    EXPECT_GE(pronunOnly, 0);
    EXPECT_LE(pronunOnly, 100);
  }
}

// Tutors drawn with extreme measures, graded as they are and, when the
// align-info writer takes them, as stored tutors read back from a sentence
// file the way the program reads them.
TEST(GradingRandom, ExtremeTutorsStayWithinTheSyllables) {
  RandomUtterances random(31337);
  pemu::DiagCapture quiet;
  int stored = 0;
  for (int run = 0; run < 1000; ++run) {
    const LanguageType language = static_cast<LanguageType>(random.Int(1, 3));
    const auto sentence = random.Sentence(language, 4);
    FakeGradedAudio student;
    FakeStudent tutor;
    FillUtterance(student, language, sentence);
    FillUtterance(tutor, language, sentence);
    random.Measure(student);
    random.Measure(tutor);
    // Even runs keep to values an analysis can hold; odd runs add negative and non-finite ones.
    random.MeasureExtremes(tutor, run % 2 == 0);
    const std::string context = "run " + std::to_string(run) + " " + student.phonemes;
    const size_t n = student.syllableStart.size();

    ASSERT_GE(student.GradeAgainstTutor(&tutor), 0) << context;
    ExpectScoresInRange(student, context);
    ExpectAdvice(student.m_cPitchAdvice, n, language == Mandarin ? "01234" : "-HhLl", context);
    ExpectAdvice(student.m_cTimingAdvice, n, "-LlSs", context);
    ExpectAdvice(student.m_cIntensityAdvice, n, "-HhLl", context);

    std::vector<unsigned char> block(aligninfo::kSize);
    // A refused tutor has already been graded directly and has no stored form to test.
    if (WriteAlignInfo(tutor, block.data()) != 0) continue;
    ZWVFile record;
    const ZWVFile::L2Type l2[] = {ZWVFile::L2English, ZWVFile::L2English, ZWVFile::L2Mandarin,
                                  ZWVFile::L2Japanese};
    ASSERT_EQ(LoadRecord(SmallSentence(block, 5, l2[language]), record), ZWV_OK);
    SavedAlignedAudio saved(language);
    ASSERT_EQ(saved.LoadFromZWV(&record), 0) << context;
    ++stored;
    // The same student is graded again, so the results of the direct grading must be replaced, not
    // added to.
    ASSERT_GE(student.GradeAgainstTutor(&saved), 0) << context;
    ExpectScoresInRange(student, context + " stored");
    ExpectAdvice(student.m_cPitchAdvice, n, language == Mandarin ? "01234" : "-HhLl", context);
    ExpectAdvice(student.m_cTimingAdvice, n, "-LlSs", context);
    ExpectAdvice(student.m_cIntensityAdvice, n, "-HhLl", context);
  }
  EXPECT_GT(stored, 100);  // the stored path is exercised, not skipped
}

TEST(GradingRandom, MismatchedAndEmptyTutorsAreRejected) {
  RandomUtterances random(7);
  pemu::DiagCapture quiet;
  for (int run = 0; run < 500; ++run) {
    const LanguageType language = static_cast<LanguageType>(random.Int(1, 3));
    auto sentence = random.Sentence(language);
    FakeGradedAudio student;
    FakeStudent tutor;
    FillUtterance(student, language, sentence);
    random.Measure(student);

    auto other = sentence;
    switch (random.Int(0, 4)) {
      case 0: other.back().back() += 'a'; break;                     // a phoneme more
      case 1: other.back().push_back("a"); break;                    // a syllable more
      case 2: other.push_back({"a"}); break;                         // a word more
      case 3: other.clear(); break;                                  // nothing aligned
      case 4:                                                        // fewer syllables
        // With a single word, removing it would repeat the empty case, so a two-syllable word is
        // added instead.
        if (other.size() > 1) other.pop_back(); else other.push_back({"i", "a"});
        break;
    }
    FillUtterance(tutor, language, other);
    random.Measure(tutor);
    EXPECT_EQ(student.GradeAgainstTutor(&tutor), -1) << run;
    // The student is new in this run, so the flag is still false from construction.
    EXPECT_FALSE(student.m_bGraded);
    // The stored total is passed by reference and compared after the call, so it is the new one. A
    // rejection would give -1 against a total of 0.
    EXPECT_EQ(student.GradeAgainstTutor(&student), student.m_nTotalScore);  // itself matches
  }
}

}  // namespace
