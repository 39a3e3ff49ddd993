// Tutor and student playback through the pool, whole and by word, on the
// virtual loudspeaker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lesson/PhonemePositions.h"
#include "app/lesson/ZwvPool.h"
#include "audio/Wave.h"
#include "audio/device/VirtualAudio.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Text.h"
#include "tests/lesson/PoolFixtures.h"

namespace {

using poolfixtures::kSeaShoeMan;
using poolfixtures::SentenceFile;
using testing::ElementsAre;
using testing::IsEmpty;

int Ms(size_t samples) { return static_cast<int>(samples * 1000 / 22050); }

std::vector<int16_t> Slice(const int16_t* samples, size_t from, size_t to) {
  return std::vector<int16_t>(samples + from, samples + to);
}

// The samples of each word, from the start of the recording.
std::vector<std::pair<int, int>> WordRanges(AlignedAudio& utterance) {
  const PhonemePositions positions = BuildPhonemePositions(utterance, false);
  std::vector<std::pair<int, int>> words;
  for (int w = 0; w < utterance.GetNumOfWords(); ++w) {
    SampleRange range;
    EXPECT_EQ(GetWordSampleRange(utterance, w, positions, range), 0);
    const int u = utterance.GetUttStartSampleNum();
    words.emplace_back(u + static_cast<int>(range.start), u + static_cast<int>(range.end));
  }
  return words;
}

class PoolPlaybackTest : public PreloadedPoolTest {
 protected:
  void SetUp() override {
    PreloadedPoolTest::SetUp();
    Preload({SentenceFile(take_, kSeaShoeMan), SentenceFile(take_, kSeaShoeMan)});
  }
  const synthetic::Take take_ = synthetic::SeaShoeMan(7);
};

TEST_F(PoolPlaybackTest, PlaysTheWholeTutorAtASpeed) {
  const size_t n = take_.samples.size();
  EXPECT_EQ(pool_->PlayTeacherWave(1, -1, 1.0f), Ms(n));
  EXPECT_EQ(HeardAfter(n), take_.samples);

  const int slow = pool_->PlayTeacherWave(1, -1, 0.7f);
  EXPECT_NEAR(slow, Ms(n) / 0.7, 1.5);
  EXPECT_EQ(pool_->PlayTeacherWave(1, -1, 0.0f), -1);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(PoolPlaybackTest, TheCurrentSentenceIsTheOneOfTheLastRenew) {
  EXPECT_EQ(pool_->PlayTeacherWave(-1, -1, 1.0f), -1);  // before any RENEW
  pool_->Renew(0, 1, 0);
  EXPECT_EQ(pool_->PlayTeacherWave(-1, -1, 1.0f), Ms(take_.samples.size()));
  pool_->Renew(7, 1, 0);  // outside: no current sentence
  EXPECT_EQ(pool_->PlayTeacherWave(-1, -1, 1.0f), -1);
}

TEST_F(PoolPlaybackTest, IndexesOutsideThePoolFail) {
  EXPECT_EQ(pool_->PlayTeacherWave(2, -1, 1.0f), -1);
  EXPECT_EQ(pool_->PlayTeacherWave(-5, -1, 1.0f), -1);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("CZwvPool::PlayTeacherWave(): Error! SentenceIndex[2] too large."));
  EXPECT_EQ(scratch_.boxes().records()[0].box.icon, pemu::BoxIcon::kWarning);

  pool_->ReleaseSentences();
  EXPECT_EQ(pool_->PlayTeacherWave(0, -1, 1.0f), 0);
  EXPECT_EQ(scratch_.boxes().texts().back(),
            "CZwvPool::PlayTeacherWave(): Error! m_pRezi cannot be null");
}

TEST_F(PoolPlaybackTest, PlaysOneWordOfTheTutor) {
  ASSERT_TRUE(pool_->LoadSentence(0));
  AlignedAudio& tutor = *pool_->Tutor(0);
  const auto words = WordRanges(tutor);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].second, words[1].first);  // a word runs to the start of the next
  EXPECT_EQ(words[2].second, tutor.GetPhonemeEndSampleNum(tutor.GetNumOfPhonemes() - 1));
  for (int w = 0; w < 3; ++w) {
    LessonScratch::ResetLoudspeaker();
    const auto [from, to] = words[w];
    EXPECT_EQ(pool_->PlayTeacherWave(0, w, 1.0f), Ms(to - from)) << w;
    EXPECT_EQ(HeardAfter(to - from), Slice(pool_->Record(0)->GetSamples(), from, to)) << w;
  }
}

TEST_F(PoolPlaybackTest, AWordOutsideTheSentenceFailsSilently) {
  for (int word : {3, 100, -2}) EXPECT_EQ(pool_->PlayTeacherWave(0, word, 1.0f), -1) << word;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(wavedev::VirtualAudio::Played(), IsEmpty());
}

TEST_F(PoolPlaybackTest, NoSpeakerGivesMinusThreeWithTheMessage) {
  scratch_.env().Set("PATH", scratch_.Path("no-programs"));  // no settings program starts
  wavedev::VirtualAudio::RefuseOpen(false, true);
  std::optional<pemu::DiagCapture> quiet(std::in_place);
  CZwvPool pool;  // not the first player of the process: not opened yet
  quiet.reset();
  EXPECT_EQ(pool.PlayStudentWave(0, -1, L"/nonexistent.wav"), -3);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Failed to detect your speaker. \nPlease click 'OK' to change the "
                          "speaker settings."));
}

class StudentPlaybackTest : public PoolPlaybackTest {
 protected:
  // The take saved as the recorder saves it.
  std::wstring SaveTake(const std::vector<int16_t>& samples) {
    CWave wave;
    wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<int16_t*>(samples.data())),
                   samples.size() * 2, true);
    const std::wstring path = pemu::Utf8ToWide(scratch_.Path("KivoAutoRecord0.wav"));
    wave.Save(path);
    return path;
  }
  // Grades the student's take against sentence 0 (made current by RENEW);
  // the take as grading left it.
  std::vector<int16_t> Grade(synthetic::Take take) {
    pool_->Renew(0, 1, 0);
    const uint32_t candidate = 0;
    int matched = -1;
    pemu::DiagCapture quiet;
    pool_->GradeStudentUtterance(take.samples.data(), static_cast<int>(take.samples.size()),
                                 std::span(&candidate, 1), matched, false);
    return take.samples;
  }
};

TEST_F(StudentPlaybackTest, PlaysTheWholeTakeAtNormalSpeed) {
  const synthetic::Take student = synthetic::SeaShoeMan(9);
  const std::wstring path = SaveTake(student.samples);
  pemu::DiagCapture quiet;  // the reader tells what it read
  EXPECT_EQ(pool_->PlayStudentWave(0, -1, path), Ms(student.samples.size()));
  EXPECT_EQ(HeardAfter(student.samples.size()), student.samples);
}

TEST_F(StudentPlaybackTest, AWordNeedsTheSentencesGrading) {
  const synthetic::Take student = synthetic::SeaShoeMan(9);
  const std::wstring path = SaveTake(student.samples);
  pemu::DiagCapture quiet;
  EXPECT_EQ(pool_->PlayStudentWave(0, 1, path), -1);  // never graded

  const std::vector<int16_t> graded = Grade(student);
  ASSERT_NE(pool_->Grading(0), nullptr);
  SaveTake(graded);
  const auto words = WordRanges(*pool_->Grading(0));
  const auto [from, to] = words[1];
  LessonScratch::ResetLoudspeaker();
  EXPECT_EQ(pool_->PlayStudentWave(0, 1, path), Ms(to - from));
  EXPECT_EQ(HeardAfter(to - from), Slice(graded.data(), from, to));

  for (const auto& [index, word] :
       std::vector<std::pair<int, int>>{{1, 1}, {2, 0}, {-1, 0}, {0, 3}, {0, -2}}) {
    EXPECT_EQ(pool_->PlayStudentWave(index, word, path), -1) << index << " " << word;
  }
}

TEST_F(StudentPlaybackTest, AnUnreadableTakePlaysNothing) {
  EXPECT_EQ(pool_->PlayStudentWave(0, -1, pemu::Utf8ToWide(scratch_.Path("missing.wav"))), 0);
}

}  // namespace
