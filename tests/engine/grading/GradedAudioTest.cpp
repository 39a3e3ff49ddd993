// Grading end to end: synthetic takes aligned, analysed and graded by the
// engine against a live tutor analysis and against the tutor's stored
// alignment; the one-call sentence grading; copies of graded objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "engine/grading/GradedAudio.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/engine/TestModels.h"
#include "tests/zwv5/RecordFixtures.h"

namespace {

using synthetic::SeaShoeMan;
using synthetic::Take;

// Three words of one syllable each and seven phonemes, "siSum{n". Loops up to 3 in the tests
// therefore cover words and syllables alike, and phoneme 1 is the vowel of the first word.
constexpr wchar_t kSentence[] = L"Sea shoe man.";

// An analysis of the take against the one sentence; the samples are the
// take's own copy, filtered in place.
template <typename Audio>
std::unique_ptr<Audio> Analyzed(Take& take) {
  auto audio = std::make_unique<Audio>(English);
  // The candidate has to be known before Align, and Analyze then works on the alignment just made.
  // Either step failing gives a null pointer, which the callers check before grading.
  audio->AddPossibleSentence(kSentence);
  const auto n = static_cast<uint32_t>(take.samples.size());
  if (audio->Align(n, take.samples.data()) != 0) return nullptr;
  pemu::DiagCapture quiet;
  if (audio->Analyze(n, take.samples.data()) != 0) return nullptr;
  return audio;
}

struct Scores {
  int total, pronun, pitch, timing, intensity;
  bool operator==(const Scores&) const = default;
};

Scores ScoresOf(const GradedAudio& g) {
  return {g.GetTotalScore(), g.GetPronunScore(), g.GetPitchScore(), g.GetTimingScore(),
          g.GetIntensityScore()};
}

class Grading : public ::testing::Test {
 protected:
  // Loading again for every test matters because two of the tests below unload a model, which
  // would otherwise be missing in the tests that follow.
  void SetUp() override { synthetic::LoadSyntheticGradingEngine(); }
};

TEST_F(Grading, ATakeGradedAgainstItselfScoresNearTheTop) {
  Take tutorTake = SeaShoeMan(7);
  Take studentTake = SeaShoeMan(7);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  const auto student = Analyzed<GradedAudio>(studentTake);
  ASSERT_TRUE(tutor && student);
  // The return value is the total score, or negative when grading is not possible. Other tests
  // rely on that by checking for >= 0.
  const int total = student->GradeAgainstTutor(tutor.get());
  EXPECT_EQ(total, student->GetTotalScore());
  // Pitch, timing and intensity are compared with equal values and must reach exactly 100.
  // Pronunciation is only held to 90 even for identical takes, so the total gets the same lower
  // bound.
  EXPECT_GE(total, 90);
  EXPECT_GE(student->GetPronunScore(), 90);
  EXPECT_EQ(student->GetPitchScore(), 100);
  EXPECT_EQ(student->GetTimingScore(), 100);
  EXPECT_EQ(student->GetIntensityScore(), 100);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(student->GetSyllablePitchAdvice(i), '-');
    EXPECT_EQ(student->GetSyllableTimingAdvice(i), '-');
    EXPECT_EQ(student->GetSyllableIntensityAdvice(i), '-');
    EXPECT_GE(student->GetWordScore(i), 80) << i;
  }
  EXPECT_TRUE(student->m_bGraded);
}

TEST_F(Grading, AChangedSegmentScoresLowerInPronunciation) {
  Take tutorTake = SeaShoeMan(7);
  // Both student takes use seed 8 and differ only in the vowel, so a gap between their scores
  // comes from that vowel and not from the seed.
  Take same = SeaShoeMan(8);
  Take changed = SeaShoeMan(8, 'u');  // "sue" for "sea"
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  const auto good = Analyzed<GradedAudio>(same);
  const auto bad = Analyzed<GradedAudio>(changed);
  ASSERT_TRUE(tutor && good && bad);
  ASSERT_GE(good->GradeAgainstTutor(tutor.get()), 0);
  ASSERT_GE(bad->GradeAgainstTutor(tutor.get()), 0);
  EXPECT_STREQ(bad->GetPhonemes(), "siSum{n");  // aligned to the sentence all the same
  EXPECT_NE(bad->GetSoundsLikePhonemes()[1], 'i');
  // A margin of ten points is asked for, so that a small wobble in the score cannot pass for a
  // detected error.
  EXPECT_LE(bad->GetPronunScore(), good->GetPronunScore() - 10);
  EXPECT_LT(bad->GetPhonemePonunScore(1), good->GetPhonemePonunScore(1));
  EXPECT_LT(bad->GetWordPronunScore(0), good->GetWordPronunScore(0));
  // The changed vowel is in word 0, and word 2 must not feel it: its score is equal, not merely
  // close.
  EXPECT_EQ(bad->GetWordPronunScore(2), good->GetWordPronunScore(2));
  EXPECT_LT(bad->GetTotalScore(), good->GetTotalScore());
}

// The tutor written to an align-info block, stored in a sentence record and
// read back.
std::unique_ptr<SavedAlignedAudio> Stored(AnalyzedAudio& tutor) {
  // The caller provides the block, and its size comes from the class.
  std::vector<unsigned char> block(AnalyzedAudio::GetSizeOfAlignInfo());
  if (tutor.GetAlignInfo(block.data()) != 0) return nullptr;
  zwv5::SentenceFileContents contents = SmallSentence(block, 5, ZWVFile::L2English);
  // The fixture's own text is replaced so that the stored tutor has the same sentence as the
  // student takes it will be compared with.
  contents.sentence = kSentence;
  ZWVFile record;
  auto saved = std::make_unique<SavedAlignedAudio>(English);
  // The record is local and is destroyed on return, while the saved tutor lives on in the caller.
  if (LoadRecord(contents, record) != ZWV_OK || saved->LoadFromZWV(&record) != 0) return nullptr;
  return saved;
}

TEST_F(Grading, AStoredTutorGradesLikeTheLiveOne) {
  Take tutorTake = SeaShoeMan(7, 'i', 125.0);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  ASSERT_TRUE(tutor);
  const auto saved = Stored(*tutor);
  ASSERT_TRUE(saved);
  for (int i = 0; i < tutor->GetNumOfPhonemes(); ++i) {
    EXPECT_EQ(saved->GetPhonemeStartSampleNum(i), tutor->GetPhonemeStartSampleNum(i));
    EXPECT_EQ(saved->GetPhonemeEndSampleNum(i), tutor->GetPhonemeEndSampleNum(i));
  }
  for (int i = 0; i < 3; ++i) {
    // The block holds intensities as floats, so the live value is rounded the same way before the
    // exact comparison.
    EXPECT_EQ(saved->GetSyllableIntensity(i),
              static_cast<double>(static_cast<float>(tutor->GetSyllableIntensity(i))));
  }

  for (uint32_t seed : {7u, 8u, 9u}) {
    // The voice rises with the seed: 145, 150 and 155 for seeds 7, 8 and 9, against 125 for the
    // tutor. Seed 9 also changes the vowel, so a poor take is compared too.
    Take takeA = SeaShoeMan(seed, seed == 9 ? 'u' : 'i', 110.0 + 5 * seed);
    // The copy must be taken before the first analysis, because Analyze filters the samples in
    // place and both students need the same unfiltered input.
    Take takeB = takeA;
    const auto live = Analyzed<GradedAudio>(takeA);
    const auto stored = Analyzed<GradedAudio>(takeB);
    ASSERT_TRUE(live && stored);
    ASSERT_GE(live->GradeAgainstTutor(tutor.get()), 0);
    ASSERT_GE(stored->GradeAgainstTutor(saved.get()), 0);
    // The block keeps pitch, durations and word structure exactly. It keeps
    // phoneme positions in frames of 220 samples, which loses nothing here:
    // the aligner places every boundary on a frame start. What it rounds is
    // the intensities, to single precision, which moves the intensity
    // percents by far less than one.
    EXPECT_EQ(ScoresOf(*stored), ScoresOf(*live)) << seed;
    EXPECT_EQ(stored->m_dTimingRatio25, live->m_dTimingRatio25) << seed;
    EXPECT_EQ(stored->m_dTimingRatio50, live->m_dTimingRatio50) << seed;
    EXPECT_EQ(stored->m_dTimingRatio75, live->m_dTimingRatio75) << seed;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(stored->GetSyllablePitchScore(i), live->GetSyllablePitchScore(i)) << seed;
      EXPECT_EQ(stored->GetSyllableTimingScore(i), live->GetSyllableTimingScore(i)) << seed;
      EXPECT_EQ(stored->GetSyllableIntensityScore(i), live->GetSyllableIntensityScore(i)) << seed;
      EXPECT_EQ(stored->GetWordScore(i), live->GetWordScore(i)) << seed;
      // A percent is a whole number, so even a tiny shift in intensity can carry it across a
      // rounding border. One point of difference is allowed for that.
      EXPECT_NEAR(stored->m_nSyllableIntensityPercentArry[i],
                  live->m_nSyllableIntensityPercentArry[i], 1)
          << seed;
    }
  }
}

TEST_F(Grading, WithoutAModelTheGradingIsNotAvailable) {
  Take tutorTake = SeaShoeMan(7);
  Take studentTake = SeaShoeMan(8);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  const auto student = Analyzed<GradedAudio>(studentTake);
  ASSERT_TRUE(tutor && student);
  // A successful grading comes first, so there is a real score that the failed one below could
  // overwrite.
  ASSERT_GE(student->GradeAgainstTutor(tutor.get()), 0);
  const int before = student->GetTotalScore();

  UnloadTestModel(UtteranceGoodness);
  pemu::DiagCapture capture;
  EXPECT_EQ(student->GradeAgainstTutor(tutor.get()), -1);
  // A refused grading leaves the earlier scores in place, so callers must look at the return value
  // and not at the scores to learn that it failed.
  EXPECT_EQ(student->GetTotalScore(), before);
  EXPECT_EQ(student->GradePronunOnly(), -1);
  EXPECT_NE(capture.error().find("no utterance-goodness model loaded"), std::string::npos);
}

TEST_F(Grading, GradeSentenceGradesThePronunciationInOneCall) {
  Take take = SeaShoeMan(8);
  // Starting from -1, a value no count can have, shows whether the call wrote the number of
  // syllables.
  int syllables = -1;
  pemu::DiagCapture quiet;
  const int total = GradeSentence(English, "Sea shoe man.", take.samples.data(),
                                  static_cast<int>(take.samples.size()), &syllables);
  EXPECT_GE(total, 90);
  EXPECT_EQ(syllables, 3);
  // The syllable count is optional, and a null pointer for it is accepted.
  EXPECT_EQ(GradeSentence(English, "Sea shoe man.", take.samples.data(),
                          static_cast<int>(take.samples.size()), nullptr),
            total);  // filtering again changes the samples a little, not the score

  Take changed = SeaShoeMan(8, 'u');
  EXPECT_LT(GradeSentence(English, "Sea shoe man.", changed.samples.data(),
                          static_cast<int>(changed.samples.size()), &syllables),
            total);
}

TEST_F(Grading, GradeSentenceRefusesWhatItCannotGrade) {
  Take take = SeaShoeMan(8);
  const int n = static_cast<int>(take.samples.size());
  int syllables = -1;
  pemu::DiagCapture quiet;
  // Unusable input gives 0 and sets the syllable count to 0: no text, no samples, a length of zero
  // or words without a pronunciation. That keeps it apart from the -1 of a missing model further
  // down.
  EXPECT_EQ(GradeSentence(English, nullptr, take.samples.data(), n, &syllables), 0);
  EXPECT_EQ(syllables, 0);
  syllables = -1;
  EXPECT_EQ(GradeSentence(English, "Sea shoe man.", nullptr, n, &syllables), 0);
  EXPECT_EQ(syllables, 0);
  EXPECT_EQ(GradeSentence(English, "Sea shoe man.", take.samples.data(), 0, nullptr), 0);
  syllables = -1;
  EXPECT_EQ(
      GradeSentence(English, "Words the dictionary lacks", take.samples.data(), n, &syllables), 0);
  EXPECT_EQ(syllables, 0);

  UnloadTestModel(PhonClassifierEnglish);
  // A new take is made because earlier calls received the samples of the first. It has the same
  // arguments, so the length n still fits.
  Take again = SeaShoeMan(8);
  pemu::DiagCapture capture;
  EXPECT_EQ(GradeSentence(English, "Sea shoe man.", again.samples.data(), n, &syllables), -1);
  // The count is set although the grading fails: the sentence has been parsed by the time the
  // missing classifier is noticed. A caller cannot take a positive count as a sign of success.
  EXPECT_EQ(syllables, 3);
}

TEST_F(Grading, CopiesAreIndependentOfTheirSource) {
  Take tutorTake = SeaShoeMan(7);
  Take studentTake = SeaShoeMan(8);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  auto student = Analyzed<GradedAudio>(studentTake);
  ASSERT_TRUE(tutor && student);
  ASSERT_GE(student->GradeAgainstTutor(tutor.get()), 0);

  GradedAudio copy(*student);
  // It starts out as Mandarin so that the language check below shows that assignment replaces the
  // language too.
  GradedAudio assigned(Mandarin);
  assigned = *student;
  const Scores scores = ScoresOf(*student);
  // GetPhonemes returns a C string, so the text is copied into a std::string before the object
  // behind it is destroyed.
  const std::string phonemes = student->GetPhonemes();
  const int pitch = student->GetSyllablePitch(1);
  const int wordScore = student->GetWordScore(2);
  // The source goes away before either copy is read, so anything still shared with it would show
  // up in the checks below.
  student.reset();
  for (GradedAudio* g : {&copy, &assigned}) {
    EXPECT_EQ(ScoresOf(*g), scores);
    EXPECT_EQ(g->GetLanguageType(), English);
    EXPECT_EQ(g->GetPhonemes(), phonemes);
    EXPECT_EQ(g->GetSyllablePitch(1), pitch);
    EXPECT_EQ(g->GetWordScore(2), wordScore);
    // Grading again needs more than the scores: the copied alignment and analysis must be complete
    // enough to give the same total.
    EXPECT_EQ(g->GradeAgainstTutor(tutor.get()), scores.total);
  }

  // The copy holds the candidates in an aligner of its own.
  Take another = SeaShoeMan(9);
  ASSERT_EQ(copy.Align(static_cast<uint32_t>(another.samples.size()), another.samples.data()), 0);
  EXPECT_EQ(copy.GetMatchedSentence(), kSentence);
  // A new alignment clears the earlier analysis, so the pitch reads 0 until Analyze runs again.
  // The other copy keeps its value, as the next line checks.
  EXPECT_EQ(copy.GetSyllablePitch(1), 0);  // not analysed yet
  EXPECT_EQ(assigned.GetSyllablePitch(1), pitch);
}

// Two gradings on two threads run one at a time under the engine lock and
// give what they give one after the other.
TEST(GradingConcurrency, TwoThreadsGiveTheSerialScores) {
  // This is a plain TEST without the fixture, so it loads the engine itself.
  synthetic::LoadSyntheticGradingEngine();
  Take tutorTake = SeaShoeMan(7);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  ASSERT_TRUE(tutor);
  // Both threads use the one tutor through this reference, while each makes its own take and
  // student. The scores go out through a parameter because std::thread discards return values.
  auto grade = [&tutor](uint32_t seed, Scores& scores) {
    Take take = SeaShoeMan(seed, seed == 9 ? 'u' : 'i');
    const auto student = Analyzed<GradedAudio>(take);
    // On failure the scores stay at zero. The check that the serial total of seed 8 is above zero
    // keeps two failed runs from passing as equal.
    if (!student || student->GradeAgainstTutor(tutor.get()) < 0) return;
    scores = ScoresOf(*student);
  };
  Scores serial[2] = {}, parallel[2] = {};
  grade(8, serial[0]);
  grade(9, serial[1]);
  // std::thread copies its arguments, so the result slot has to be wrapped in std::ref to be
  // written in place. Both threads are joined before the slots are read.
  std::thread a(grade, 8u, std::ref(parallel[0]));
  std::thread b(grade, 9u, std::ref(parallel[1]));
  a.join();
  b.join();
  EXPECT_GT(serial[0].total, 0);
  EXPECT_EQ(parallel[0], serial[0]);
  EXPECT_EQ(parallel[1], serial[1]);
}

// The pitch tracked beside the alignment is the pitch Analyze tracks after
// it: the same block, contours and scores for takes that match the tutor or
// not; and an object aligned again after AlignForAnalysis analyses its new
// take, not the pitch tracked for the old one.
TEST(GradingConcurrency, PitchTrackedBesideTheAlignmentGivesTheSerialAnalysis) {
  synthetic::LoadSyntheticGradingEngine();
  Take tutorTake = SeaShoeMan(7);
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  ASSERT_TRUE(tutor);
  struct Analysis {
    std::vector<unsigned char> block;
    std::vector<int> contour, sylPitch;
    Scores scores{};
  };
  // kAlign is the baseline. The other two track pitch beside the alignment, or do so for a
  // different take first and then align the wanted one normally.
  enum class Way { kAlign, kAlignForAnalysis, kAlignAfterTrackingAnother };
  // The take is passed by value, so every run starts from unfiltered samples although Analyze
  // changes them.
  auto analyze = [&tutor](Take take, Way way) {
    GradedAudio audio(English);
    audio.AddPossibleSentence(kSentence);
    pemu::DiagCapture quiet;
    if (way == Way::kAlignAfterTrackingAnother) {
      // The other take differs in seed, vowel and voice, so pitch left over from it would give a
      // visibly different contour.
      Take other = SeaShoeMan(3, 'u', 180.0);
      EXPECT_EQ(audio.AlignForAnalysis(static_cast<uint32_t>(other.samples.size()),
                                       other.samples.data()),
                0);
    }
    const auto n = static_cast<uint32_t>(take.samples.size());
    EXPECT_EQ(way == Way::kAlignForAnalysis ? audio.AlignForAnalysis(n, take.samples.data())
                                            : audio.Align(n, take.samples.data()),
              0);
    EXPECT_EQ(audio.Analyze(n, take.samples.data()), 0);
    Analysis out;
    out.block.resize(AnalyzedAudio::GetSizeOfAlignInfo());
    EXPECT_EQ(audio.GetAlignInfo(out.block.data()), 0);
    // The contour is read as 128 points, whatever the length of the take.
    for (int k = 0; k < 128; ++k) out.contour.push_back(audio.GetPitchContour(k));
    for (int i = 0; i < audio.GetNumOfSyllables(); ++i) {
      out.sylPitch.push_back(audio.GetSyllablePitch(i));
    }
    EXPECT_GE(audio.GradeAgainstTutor(tutor.get()), 0);
    out.scores = ScoresOf(audio);
    return out;
  };
  const struct {
    const char* what;
    Take take;
  } cases[] = {
      {"the tutor's sentence", SeaShoeMan(8)},
      {"another vowel", SeaShoeMan(9, 'u')},
      {"a higher voice", SeaShoeMan(10, 'i', 150.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Analysis serial = analyze(c.take, Way::kAlign);
    // Some pitch must have been found. Without this check, contours of nothing but zeros would
    // agree in all three ways and prove nothing.
    ASSERT_GT(*std::max_element(serial.contour.begin(), serial.contour.end()), 0) << "voiced";
    for (const Way way : {Way::kAlignForAnalysis, Way::kAlignAfterTrackingAnother}) {
      const Analysis other = analyze(c.take, way);
      const int w = static_cast<int>(way);
      EXPECT_EQ(other.block, serial.block) << w;
      EXPECT_EQ(other.contour, serial.contour) << w;
      EXPECT_EQ(other.sylPitch, serial.sylPitch) << w;
      EXPECT_EQ(other.scores, serial.scores) << w;
    }
  }
}

}  // namespace
