// Alignment of synthetic recordings with known boundaries, end to end: front
// end, a frame classifier loaded from a model file, dictionary, network and
// decoder.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine/analysis/AnalyzedAudio.h"
#include "tests/engine/SyntheticEngine.h"

namespace {

using synthetic::SeaShoeMan;
using synthetic::Segment;
using synthetic::Take;

// Runs recordings whose phoneme times are known through candidate sentences and alignment, then
// compares the chosen sentence, phonemes and boundaries with the take's own. The usual path is a
// synthetic Take, AddPossibleSentence for each candidate, Align on the samples, then the getters.
// Other tests take the sentence from an aligned tutor, feed input that must fail, or align on two
// threads at once. Models are loaded through static calls and serve every AnalyzedAudio, so the
// engine must be loaded before any alignment; this fixture does so before each of its tests.
class AnalyzedAudioAlign : public ::testing::Test {
 protected:
  void SetUp() override { synthetic::LoadSyntheticEngine(); }
};

TEST_F(AnalyzedAudioAlign, PicksTheSpokenSentenceAndPlacesItsBoundaries) {
  Take take = SeaShoeMan();
  AnalyzedAudio audio(English);
  // AddPossibleSentence returns the number of candidates held so far, while Align returns a
  // zero-based index: the second sentence added here gives 2, and matching it gives 1.
  EXPECT_EQ(audio.AddPossibleSentence(L"Name same fame."), 1);
  EXPECT_EQ(audio.AddPossibleSentence(L"Sea shoe man."), 2);
  EXPECT_EQ(audio.AddPossibleSentence(L"Sea few man."), 3);
  const int n = static_cast<int>(take.samples.size());
  ASSERT_EQ(audio.Align(n, take.samples.data()), 1);

  EXPECT_EQ(audio.GetMatchedSentence(), L"Sea shoe man.");
  EXPECT_EQ(std::string(audio.GetPhonemes()), take.Phonemes());
  ASSERT_EQ(audio.GetNumOfWords(), 3);
  EXPECT_EQ(audio.GetWordOfMatchedSentence(1), L"SHOE");
  // Word starts are phoneme indices, not samples: in "siSum{n" SEA takes 0 and 1, SHOE 2 and 3,
  // and MAN begins at 4.
  EXPECT_EQ(audio.GetWordStartPosition(0), 0);
  EXPECT_EQ(audio.GetWordStartPosition(1), 2);
  EXPECT_EQ(audio.GetWordStartPosition(2), 4);
  EXPECT_EQ(audio.GetNumOfSyllables(), 3);
  EXPECT_EQ(audio.GetNumOfSamples(), n);
  // A frame spans 551 samples and the next starts 220 later, with a partial frame at the end
  // dropped: 770 samples give 1 frame, 771 give 2.
  EXPECT_EQ(audio.GetNumFrames(), (n - 551) / 220 + 1);

  const auto truth = take.PhonemeRanges();
  ASSERT_EQ(audio.GetNumOfPhonemes(), static_cast<int>(truth.size()));
  for (int i = 0; i < audio.GetNumOfPhonemes(); ++i) {
    // Both positions are cut down to whole frames before they are subtracted, so samples 4399 and
    // 4400 count as one frame apart (19 and 20). Up to two frames of difference are accepted.
    EXPECT_LE(std::abs(audio.GetPhonemeStartSampleNum(i) / 220 - truth[i].first / 220), 2) << i;
    EXPECT_LE(std::abs(audio.GetPhonemeEndSampleNum(i) / 220 - truth[i].second / 220), 2) << i;
  }
  // The utterance runs from the start of the first phoneme to the end of the seventh and last,
  // index 6, which leaves out the pauses around it.
  EXPECT_EQ(audio.GetUttStartSampleNum(), audio.GetPhonemeStartSampleNum(0));
  EXPECT_EQ(audio.GetUttEndSampleNum(), audio.GetPhonemeEndSampleNum(6));
  EXPECT_GT(audio.GetPhonMFCCProb(0), 0.5);
  EXPECT_LT(audio.GetLogProbOfAlign(), 0.0);
}

TEST_F(AnalyzedAudioAlign, ARecordingShorterThanOneFrameFails) {
  Take take = SeaShoeMan();
  AnalyzedAudio audio(English);
  audio.AddPossibleSentence(L"Sea shoe man.");
  pemu::DiagCapture capture;
  // 550 is the longest input that still fails, one sample short of a frame. The candidate stays in
  // place, so length alone decides the result.
  for (uint32_t n : {1u, 2u, 550u}) {
    EXPECT_EQ(audio.Align(n, take.samples.data()), -1) << n;
    EXPECT_EQ(audio.GetNumFrames(), 0);
    EXPECT_EQ(audio.GetNumOfPhonemes(), 0);
    EXPECT_EQ(audio.GetMatchedSentence(), L"");
  }
  EXPECT_NE(capture.error().find("shorter than one frame"), std::string::npos);
}

TEST_F(AnalyzedAudioAlign, CandidatesKeepTheirCallOrderAndANinthIsRefused) {
  Take take = SeaShoeMan();
  AnalyzedAudio audio(English);
  pemu::DiagCapture capture;
  EXPECT_EQ(audio.AddPossibleSentence(L"Sea few man."), 1);
  EXPECT_EQ(audio.AddPossibleSentence(L"| sea shoe man"), -101);  // refused by the parser
  EXPECT_EQ(audio.AddPossibleSentence(L"Unknown words only"), -1099);
  EXPECT_EQ(audio.AddPossibleSentence(L"Sea shoe man."), 2);
  // Refused sentences used no slot, so counting goes on from 2. The same text is accepted six
  // times, each taking a slot of its own, which fills all eight.
  for (int i = 3; i <= 8; ++i) EXPECT_EQ(audio.AddPossibleSentence(L"Fame fan."), i);
  EXPECT_EQ(audio.AddPossibleSentence(L"She man."), -1);
  EXPECT_NE(
      capture.error().find("ERROR in AnalyzedAudio::AddPossibleSentence(): Too many sentences!\n"),
      std::string::npos);
  EXPECT_EQ(audio.GetNumOfPossibleSentences(), 8);

  ASSERT_EQ(audio.Align(static_cast<uint32_t>(take.samples.size()), take.samples.data()), 1);
  EXPECT_EQ(audio.GetMatchedSentence(), L"Sea shoe man.");
  // The call index counts refused calls as well: "Sea shoe man." is candidate 1 among those
  // accepted but call 3, both from zero.
  EXPECT_EQ(audio.GetMatchedSentenceCallIndex(), 3);  // the fourth call
}

TEST_F(AnalyzedAudioAlign, AlignmentAgainstATutorOutlivesTheTutor) {
  Take tutorTake = SeaShoeMan(7);
  Take studentTake = SeaShoeMan(8);
  auto tutor = std::make_unique<AnalyzedAudio>(English);
  tutor->AddPossibleSentence(L"Sea few man.");
  tutor->AddPossibleSentence(L"Sea shoe man.");
  ASSERT_EQ(tutor->Align(static_cast<uint32_t>(tutorTake.samples.size()), tutorTake.samples.data()),
            1);

  // The student is given no candidates; its sentence and the returned index 1 come from the
  // tutor's match.
  AnalyzedAudio student(English);
  const std::vector<int16_t> unfiltered = studentTake.samples;
  ASSERT_EQ(student.AlignAgainstTutor(*tutor, static_cast<uint32_t>(studentTake.samples.size()),
                                      studentTake.samples.data()),
            1);
  EXPECT_EQ(studentTake.samples, unfiltered);  // no filter on this path
  // Destroying the tutor before the student's results are read shows that they do not depend on
  // the tutor's lifetime.
  tutor.reset();

  EXPECT_EQ(student.GetMatchedSentence(), L"Sea shoe man.");
  EXPECT_EQ(student.GetMatchedSentenceCallIndex(), 1);
  EXPECT_EQ(std::string(student.GetPhonemes()), "siSum{n");
  EXPECT_EQ(student.GetWordOfMatchedSentence(2), L"MAN");
  ASSERT_NE(student.GetAlignResult()->GetWinnerToken(), nullptr);
  EXPECT_EQ(student.GetAlignResult()->GetWinnerToken()->path.back().symbol, '$');

  // This tutor differs in language and has not been aligned either, and the call returns -1.
  AnalyzedAudio mandarin(Mandarin);
  AnalyzedAudio englishTutor(English);
  englishTutor.AddPossibleSentence(L"Sea.");
  pemu::DiagCapture capture;
  EXPECT_EQ(
      mandarin.AlignAgainstTutor(englishTutor, static_cast<uint32_t>(studentTake.samples.size()),
                                 studentTake.samples.data()),
      -1);
}

// Without the fixture, the test loads only the resource folder. The sentence is accepted from the
// dictionary, so the failure comes later, when Align needs frame scores.
TEST(AnalyzedAudioAlignWithoutModel, FailsWhenTheFramesCannotBeScored) {
  pemu::DiagCapture capture;
  AnalyzedAudio::LoadResourceInFolderPath(kFixtureFolder);  // no Japanese frame model is loaded
  AnalyzedAudio audio(Japanese);
  ASSERT_EQ(audio.AddPossibleSentence(L"日本"), 1);
  Take take = SeaShoeMan();
  EXPECT_EQ(audio.Align(static_cast<uint32_t>(take.samples.size()), take.samples.data()), -1);
  EXPECT_NE(capture.error().find("the frames cannot be scored"), std::string::npos);
  EXPECT_EQ(audio.GetNumOfPhonemes(), 0);
  EXPECT_EQ(audio.GetMatchedSentenceIndex(), -1);
}

// Two analyses on two threads run one at a time under the engine lock and
// give what they give one after the other.
TEST(AlignConcurrency, TwoThreadsGiveTheSerialResults) {
  synthetic::LoadSyntheticEngine();
  const Take takes[2] = {SeaShoeMan(7), synthetic::MakeTake({{'-', 0.2},
                                                             {'n', 0.08},
                                                             {'E', 0.14},
                                                             {'m', 0.08},
                                                             {'-', 0.1},
                                                             {'f', 0.1},
                                                             {'{', 0.15},
                                                             {'n', 0.08},
                                                             {'-', 0.2}},
                                                            9)};
  auto align = [&takes](int i, std::string& phonemes, int& matched, std::vector<int>& starts) {
    // Align takes a writable buffer, so each run works on its own copy and the serial and threaded
    // runs start from equal samples.
    std::vector<int16_t> samples = takes[i].samples;
    AnalyzedAudio audio(English);
    audio.AddPossibleSentence(L"Sea shoe man.");
    audio.AddPossibleSentence(L"Name fan.");
    matched = audio.Align(static_cast<uint32_t>(samples.size()), samples.data());
    phonemes = audio.GetPhonemes();
    // The second round passes the same vectors again; without clearing, its starts would be
    // appended to those of the first.
    starts.clear();
    for (int p = 0; p < audio.GetNumOfPhonemes(); ++p)
      starts.push_back(audio.GetPhonemeStartSampleNum(p));
  };
  std::string serialPhonemes[2], threadPhonemes[2];
  int serialMatched[2], threadMatched[2];
  std::vector<int> serialStarts[2], threadStarts[2];
  for (int i = 0; i < 2; ++i) align(i, serialPhonemes[i], serialMatched[i], serialStarts[i]);
  for (int round = 0; round < 2; ++round) {
    // std::thread copies its arguments, so std::ref is needed to reach the caller's variables.
    // Each thread writes only to its own array elements, and they are read after both joins.
    std::thread a(align, 0, std::ref(threadPhonemes[0]), std::ref(threadMatched[0]),
                  std::ref(threadStarts[0]));
    std::thread b(align, 1, std::ref(threadPhonemes[1]), std::ref(threadMatched[1]),
                  std::ref(threadStarts[1]));
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(threadMatched[i], serialMatched[i]);
      EXPECT_EQ(threadPhonemes[i], serialPhonemes[i]);
      EXPECT_EQ(threadStarts[i], serialStarts[i]);
    }
  }
  // Fixed expected indices keep the comparison from passing when serial and threaded runs fail
  // alike, for example with -1 everywhere.
  EXPECT_EQ(serialMatched[0], 0);
  EXPECT_EQ(serialMatched[1], 1);
}

}  // namespace
