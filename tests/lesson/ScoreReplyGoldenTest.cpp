// The whole SCORE reply of a synthetic grading through the pool, byte for
// byte, under the C locale and under locales with a decimal comma and a
// Turkish capital I. After a deliberate change of the reply or of the
// engine, regenerate the file with
//
//   PEMU_REGENERATE_GOLDEN=1 build/bin/lesson_tests --gtest_filter='ScoreReplyGolden*'
//
// and review its diff.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>

#include "app/lesson/LessonProtocol.h"
#include "app/lesson/ZwvPool.h"
#include "platform/base/Text.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/support/ScopedLocale.h"

namespace {

const std::string kGolden =
    std::string(PEMU_SOURCE_DIR) + "/tests/lesson/data/score-reply-sea-shoe-man.xml";

class ScoreReplyGoldenTest : public PreloadedPoolTest {
 protected:
  // "sea shoe man" with "sue" for "sea", graded against the stored tutor.
  std::string Reply() {
    pool_->Renew(0, 1, SessionCheck(1));
    synthetic::Take take = synthetic::SeaShoeMan(9, 'u', 115.0);
    const uint32_t candidate = 0;
    int matched = -1;
    pemu::DiagCapture quiet;
    return pemu::WideToUtf8(pool_->GradeStudentUtterance(take.samples.data(),
                                                         static_cast<int>(take.samples.size()),
                                                         std::span(&candidate, 1), matched, false));
  }
};

TEST_F(ScoreReplyGoldenTest, TheReplyIsTheGoldenOneUnderAnyLocale) {
  Preload({poolfixtures::SentenceFile(synthetic::SeaShoeMan(7), poolfixtures::kSeaShoeMan)});
  const std::string reply = Reply();
  if (std::getenv("PEMU_REGENERATE_GOLDEN") != nullptr) {
    ScratchFolder::WriteText(kGolden, reply);
    GTEST_SKIP() << "written " << kGolden;
  }
  const std::string golden = ScratchFolder::ReadText(kGolden);
  ASSERT_FALSE(golden.empty()) << kGolden;
  EXPECT_EQ(reply, golden);

  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(reply.c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* root = document.FirstChildElement("FlashGame");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->Attribute("SentenceIdx"), "0");
  EXPECT_STREQ(root->Attribute("Crabby"), pemu::WideToUtf8(kCrabby).c_str());
  ASSERT_NE(root->FirstChildElement("phoneme"), nullptr);
  EXPECT_STREQ(root->FirstChildElement("phoneme")->GetText(), "siSum{n");

  for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
    ScopedLocale locale(name);
    ASSERT_TRUE(locale.ok()) << name << ": " << ScopedLocale::kHowToInstall;
    EXPECT_EQ(Reply(), golden) << name;
  }
}

}  // namespace
