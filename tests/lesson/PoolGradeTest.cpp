// Grading takes through the pool: which candidate is matched, which grading
// changes, the decoy scores of a failed session check, failures, GradeFile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/lesson/LessonProtocol.h"
#include "app/lesson/ZwvPool.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Text.h"
#include "platform/files/RegularFile.h"
#include "tests/lesson/Mp3Fixtures.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/lesson/ReplyScanner.h"

namespace {

using poolfixtures::kNameFan;
using poolfixtures::kSeaShoeMan;
using poolfixtures::SentenceFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr int kTag = 77;
const std::string kFailure = "<FlashGame APReturn='SCORE' Score='-1' />";

struct Reply {
  int sentence = -1;
  std::array<int, 5> scores{};
  std::string body;
};

std::optional<Reply> ParseReply(const std::string& text) {
  ReplyScanner s(text);
  Reply reply;
  std::optional<long> index;
  std::optional<std::vector<long>> scores;
  std::optional<std::string> body;
  if (!s.Skip("<FlashGame APReturn='SCORE' SentenceIdx='") || !(index = s.Integer()) ||
      !s.Skip("' Score='") || !(scores = s.Integers(", ")) || scores->size() != 5 ||
      !s.Skip("' VData='1111' Crabby='" + pemu::WideToUtf8(kCrabby) + "' RecQuality='2'>") ||
      !(body = s.UntilFinal("</FlashGame>"))) {
    return std::nullopt;
  }
  reply.sentence = static_cast<int>(*index);
  for (int i = 0; i < 5; ++i) reply.scores[i] = static_cast<int>((*scores)[i]);
  reply.body = *body;
  return reply;
}

// The four elements that end a detailed body.
bool EndsWithDetailedElements(const std::string& body) {
  const size_t at = body.find("<t_audio_head_offset>");
  if (at == std::string::npos) return false;
  ReplyScanner s(std::string_view(body).substr(at));
  return s.Skip("<t_audio_head_offset>") && s.Integer() && s.Skip("</t_audio_head_offset>") &&
         s.Skip("<t_audio_tail_offset>") && s.Integer() && s.Skip("</t_audio_tail_offset>") &&
         s.Skip("<t_wave_full_y>") && s.Integers(" ") && s.Skip("</t_wave_full_y>") &&
         s.Skip("<s_wave_full_y>") && s.Integers(" ") && s.Skip("</s_wave_full_y>") && s.AtEnd();
}

std::array<int, 5> ScoresOf(const GradedAudio& g) {
  return {g.GetTotalScore(), g.GetPronunScore(), g.GetPitchScore(), g.GetTimingScore(),
          g.GetIntensityScore()};
}

class PoolGradeTest : public PreloadedPoolTest {
 protected:
  // Renews the indexes, as RENEW does, with a session value that passes or not.
  void Renew(std::initializer_list<int> indexes, bool passCheck = true) {
    for (int i : indexes) pool_->Renew(i, kTag, passCheck ? SessionCheck(kTag) : 0);
  }
  std::string Grade(synthetic::Take take, std::vector<uint32_t> candidates, bool detailed = false) {
    matched_ = -1;
    pemu::DiagCapture quiet;
    const std::wstring reply = pool_->GradeStudentUtterance(
        take.samples.data(), static_cast<int>(take.samples.size()), candidates, matched_, detailed);
    graded_ = take.samples;
    return pemu::WideToUtf8(reply);
  }

  int matched_ = -1;
  std::vector<int16_t> graded_;  // the last take as grading left it
};

TEST_F(PoolGradeTest, TheMatchedCandidateIsRepliedAndOnlyItsGradingChanges) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan),
           SentenceFile(poolfixtures::NameFanTake(11), kNameFan)});
  Renew({0, 1});

  std::optional<Reply> reply = ParseReply(Grade(poolfixtures::NameFanTake(12), {0, 1}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sentence, 1);
  EXPECT_EQ(matched_, 1);
  EXPECT_EQ(pool_->Grading(0), nullptr);
  const GradedAudio* nameFan = pool_->Grading(1);
  ASSERT_NE(nameFan, nullptr);
  EXPECT_EQ(reply->scores, ScoresOf(*nameFan));

  reply = ParseReply(Grade(synthetic::SeaShoeMan(9), {0, 1}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sentence, 0);
  ASSERT_NE(pool_->Grading(0), nullptr);
  EXPECT_EQ(pool_->Grading(1), nameFan);
  EXPECT_EQ(pool_->LastStudentSamples(), graded_);  // as the engine's filter left them
}

TEST_F(PoolGradeTest, ACandidateThePageParserRefusesTakesNoPlace) {
  // Sentence 0's text has words the dictionary lacks; its stored tutor is fine.
  const synthetic::Take tutor = synthetic::SeaShoeMan(7);
  Preload({SentenceFile(tutor, L"Zebra crossing.", {.alignedSentence = kSeaShoeMan}),
           SentenceFile(tutor, kSeaShoeMan)});
  Renew({0, 1});
  const std::optional<Reply> reply = ParseReply(Grade(synthetic::SeaShoeMan(9), {0, 1}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sentence, 1);
  EXPECT_EQ(pool_->Grading(0), nullptr);
  EXPECT_NE(pool_->Grading(1), nullptr);
}

TEST_F(PoolGradeTest, AFirstCandidateOutsideThePoolFailsAndLaterOnesAreLeftOut) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan),
           SentenceFile(poolfixtures::NameFanTake(11), kNameFan)});
  Renew({0});  // sentence 1 is not loaded
  for (const uint32_t first : {2u, 99u, 0xFFFFFFFFu /* -1 */, 1u /* not loaded */}) {
    EXPECT_EQ(Grade(synthetic::SeaShoeMan(9), {first, 0}), kFailure) << first;
  }
  EXPECT_EQ(pool_->Grading(0), nullptr);
  const std::optional<Reply> reply =
      ParseReply(Grade(poolfixtures::NameFanTake(12), {0, 99, 0xFFFFFFFFu, 1}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sentence, 0);  // the only candidate added
}

TEST_F(PoolGradeTest, IndexesOfAnEarlierPoolFail) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan),
           SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  Renew({1});
  pool_->Renew(99, kTag, 0);  // the page keeps 99 among its indexes
  EXPECT_EQ(Grade(synthetic::SeaShoeMan(9), {99}), kFailure);

  const std::string tutorPath = scratch_.Path("tutor.vda");
  ScratchFolder::WriteText(tutorPath, SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan));
  pemu::DiagCapture quiet;
  pool_->GradeStudentMP3File(pemu::Utf8ToWide(tutorPath),
                             pemu::Utf8ToWide(scratch_.Path("missing.mp3")));
  EXPECT_EQ(pool_->SentenceCount(), 1);
  EXPECT_EQ(Grade(synthetic::SeaShoeMan(9), {1}), kFailure);
  EXPECT_TRUE(ParseReply(Grade(synthetic::SeaShoeMan(9), {0})));
}

TEST_F(PoolGradeTest, FailuresKeepTheLastGradingAndTheTake) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  Renew({0});
  ASSERT_TRUE(ParseReply(Grade(synthetic::SeaShoeMan(9), {0})));
  const GradedAudio* graded = pool_->Grading(0);

  EXPECT_EQ(Grade(synthetic::Take{}, {0}), kFailure);  // 0 samples
  EXPECT_THAT(pool_->LastStudentSamples(), IsEmpty());
  EXPECT_EQ(Grade(synthetic::SeaShoeMan(9), {}), kFailure);  // no candidate
  synthetic::Take tooShort;
  tooShort.samples.assign(300, 1000);  // shorter than one analysis frame: Align fails
  EXPECT_EQ(Grade(tooShort, {0}), kFailure);
  EXPECT_EQ(pool_->LastStudentSamples(), graded_);
  EXPECT_EQ(pool_->Grading(0), graded);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(PoolGradeTest, WithoutAPreloadGradingFailsWithABox) {
  EXPECT_EQ(Grade(synthetic::SeaShoeMan(9), {0}), kFailure);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("CZwvPool::GradeStudentUtterance(): Error! m_pRezi cannot be null"));
}

TEST_F(PoolGradeTest, AFailedSessionCheckGivesDecoyScoresAndTheRealBody) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  Renew({0}, true);
  const std::optional<Reply> real = ParseReply(Grade(synthetic::SeaShoeMan(9), {0}));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->scores, ScoresOf(*pool_->Grading(0)));

  Renew({0}, false);
  std::optional<Reply> previous;
  for (int call = 0; call < 4; ++call) {
    const std::optional<Reply> decoy = ParseReply(Grade(synthetic::SeaShoeMan(9), {0}));
    ASSERT_TRUE(decoy);
    EXPECT_EQ(decoy->sentence, 0);
    EXPECT_EQ(decoy->body, real->body);
    for (int s : decoy->scores) {
      EXPECT_GE(s, 0);
      EXPECT_LE(s, 100);
    }
    if (previous) {
      EXPECT_NE(decoy->scores, previous->scores);
    }
    previous = decoy;
  }
}

TEST_F(PoolGradeTest, ReleasingTwiceReleasesNothingTwice) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  Renew({0});
  ASSERT_TRUE(ParseReply(Grade(synthetic::SeaShoeMan(9), {0})));
  EXPECT_TRUE(pool_->ReleaseSentences());
  EXPECT_TRUE(pool_->ReleaseSentences());
  EXPECT_FALSE(pool_->IsPreloaded());
  EXPECT_EQ(pool_->CurrentSentence(), -1);
  EXPECT_EQ(pool_->Grading(0), nullptr);
}

// ---- GradeFile ---------------------------------------------------------------

class GradeFileTest : public PoolGradeTest {
 protected:
  void SetUp() override {
    PoolGradeTest::SetUp();
    tutorPath_ = scratch_.Path("Tutor/s1.vda");
    std::filesystem::create_directories(scratch_.Path("Tutor"));
    ScratchFolder::WriteText(tutorPath_, SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan));
    studentPath_ = scratch_.Path("0/take.mp3");
    std::filesystem::create_directories(scratch_.Path("0"));
    ASSERT_TRUE(MakeMp3(synthetic::SeaShoeMan(9).samples, scratch_.Path("take.wav"), studentPath_));
  }
  std::string GradeFile(const std::string& student) {
    return pemu::WideToUtf8(
        pool_->GradeStudentMP3File(pemu::Utf8ToWide(tutorPath_), pemu::Utf8ToWide(student)));
  }

  std::string tutorPath_, studentPath_;
};

TEST_F(GradeFileTest, GradesTheMp3WithRealScoresAndTheDetailedElements) {
  ASSERT_FALSE(pool_->SessionCheckPassed());  // no RENEW has passed it
  const std::optional<Reply> reply = ParseReply(GradeFile(studentPath_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sentence, 0);
  const GradedAudio* grading = pool_->Grading(0);
  ASSERT_NE(grading, nullptr);
  EXPECT_EQ(reply->scores, ScoresOf(*grading));
  EXPECT_GT(reply->scores[0], 0);
  EXPECT_TRUE(EndsWithDetailedElements(reply->body)) << reply->body;
  EXPECT_THAT(reply->body, HasSubstr("<phoneme>siSum{n</phoneme>"));
  EXPECT_EQ(pool_->CurrentSentence(), 0);
  EXPECT_EQ(pool_->LastStudentSamples().size(), DecodedMp3(studentPath_).size());
  // CLEAR after GradeFile, twice.
  EXPECT_TRUE(pool_->ReleaseSentences());
  EXPECT_TRUE(pool_->ReleaseSentences());
}

TEST_F(GradeFileTest, AMissingMp3GivesEmptyTextAndAConsoleLine) {
  const std::string missing = scratch_.Path("0/missing.mp3");
  pemu::DiagCapture capture;
  EXPECT_EQ(GradeFile(missing), "");
  EXPECT_EQ(capture.error(), "Cannot open MP3 file: " + missing + "\n");
}

// A tutor the caller opened is read from that file only; a later load of
// the sentence opens nothing by name, and its box names the tutor.
TEST_F(GradeFileTest, ATutorOpenedByTheCallerIsNamedWhenALaterLoadFails) {
  ScratchFolder::WriteText(tutorPath_, "not a sentence file");
  const pemu::StdioFile tutor = pemu::OpenRegularFileForReading(tutorPath_);
  const pemu::StdioFile student = pemu::OpenRegularFileForReading(studentPath_);
  ASSERT_TRUE(tutor && student);
  EXPECT_EQ(pemu::WideToUtf8(pool_->GradeStudentMP3File(tutor.get(), tutorPath_, student.get(), studentPath_)),
            kFailure);
  ScratchFolder::WriteText(tutorPath_, SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan));
  EXPECT_FALSE(pool_->LoadSentence(0));
  EXPECT_EQ(scratch_.boxes().texts().back(),
            "Not able to open zwv file : \"" + tutorPath_ + "\". \n" + scratch_.SupportLine());
  EXPECT_EQ(pool_->Tutor(0), nullptr);
}

TEST_F(GradeFileTest, ATutorThatCannotBeLoadedGivesTheFailureReply) {
  ScratchFolder::WriteText(tutorPath_, "not a sentence file");
  EXPECT_EQ(GradeFile(studentPath_), kFailure);
  ScratchFolder::WriteText(studentPath_, "not an mp3 either");
  EXPECT_EQ(GradeFile(studentPath_), kFailure);
}

}  // namespace
