// Loading sentences (stored and live tutors) and the TEACHER_WAVE block of
// RENEW.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/lesson/LessonProtocol.h"
#include "app/lesson/ZwvPool.h"
#include "engine/core/AlignedAudio.h"
#include "platform/base/Text.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/lesson/ReplyScanner.h"

namespace {

using poolfixtures::kSeaShoeMan;
using poolfixtures::SentenceFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Loads synthetic sentence files into a pool and checks the text that Renew returns for a
// sentence, which is either a four-element block or an error element. The tests preload files
// through the fixture, call Renew by index, then look at the pool's current sentence, its record
// and tutor, the session check and the message boxes raised. ParseBlock reads successful replies
// and Error spells out the expected failures. Preload has to come before Renew, except in the test
// that covers its absence.
constexpr int kTag = 4321;

// The block's four elements: envelope, samples, positions, phonemes.
struct Block {
  std::vector<long> waveY;
  long samples;
  std::vector<long> positions;
  std::string phonemes;
};

// Gives no value unless the elements come in exactly this order with nothing between them, so a
// successful parse is itself the check of the reply's form.
std::optional<Block> ParseBlock(const std::wstring& text) {
  const std::string utf8 = pemu::WideToUtf8(text);
  ReplyScanner s(utf8);
  Block block;
  std::optional<std::vector<long>> waveY, positions;
  std::optional<long> samples;
  std::optional<std::string> phonemes;
  // The first step that fails ends the chain, so no later element is read from a wrong position.
  // The envelope must hold exactly 100 numbers, and a phoneme text containing an angle bracket is
  // refused because it would hide another tag.
  if (!s.Skip("<t_wave_y>") || !(waveY = s.Integers(" ")) || waveY->size() != 100 ||
      !s.Skip("</t_wave_y><t_number_of_samples>") || !(samples = s.Integer()) ||
      !s.Skip("</t_number_of_samples><t_phoneme_position>") || !(positions = s.Integers(" ")) ||
      !s.Skip("</t_phoneme_position><phoneme>") || !(phonemes = s.UntilFinal("</phoneme>")) ||
      phonemes->find_first_of("<>") != std::string::npos) {
    return std::nullopt;
  }
  // Reaching this point means every step above succeeded, so all four optionals hold a value.
  return Block{*waveY, *samples, *positions, *phonemes};
}

// Replies are compared as whole strings, so attribute order and the single quotes count. Error(1,
// 902, 1007) gives LineIdx 1, ErrCode 902 and ErrMsg 1007.
std::string Error(int index, int code, int message) {
  return "<FlashGame APReturn='TEACHER_WAVE' LineIdx='" + std::to_string(index) + "' ErrCode='" +
         std::to_string(code) + "' ErrMsg='" + std::to_string(message) + "'/>";
}

class PoolRenewTest : public PreloadedPoolTest {
 protected:
  // By default the session value is the one that matches kTag; a test passes its own to make the
  // check fail.
  std::string Renew(int index, int sessionValue = SessionCheck(kTag)) {
    return pemu::WideToUtf8(pool_->Renew(index, kTag, sessionValue));
  }
};

TEST_F(PoolRenewTest, StoredAndLiveTutorsGiveBlocksOfOneForm) {
  const synthetic::Take take = synthetic::SeaShoeMan(7);
  Preload({SentenceFile(take, kSeaShoeMan, {.version = 5}),
           SentenceFile(take, kSeaShoeMan, {.version = 4})});
  const std::optional<Block> stored = ParseBlock(pool_->Renew(0, kTag, 0));
  const std::optional<Block> live = ParseBlock(pool_->Renew(1, kTag, 0));
  // Stops here if either reply is not a block, since the lines below dereference both.
  ASSERT_TRUE(stored && live);
  EXPECT_EQ(stored->samples, static_cast<long>(take.samples.size()));
  EXPECT_EQ(live->samples, stored->samples);
  EXPECT_EQ(stored->phonemes, "siSum{n");
  EXPECT_EQ(live->phonemes, stored->phonemes);
  // The stored alignment keeps the positions exactly; the envelope is stored
  // in steps of 128.
  EXPECT_EQ(live->positions, stored->positions);
  // Two positions for each of the seven phoneme characters in "siSum{n", 14 in all.
  EXPECT_EQ(stored->positions.size(), 2u * 7);
  // Integer division drops the remainder, bringing the live value down to the stored step: 300 /
  // 128 * 128 is 256.
  for (size_t k = 0; k < 100; ++k) EXPECT_EQ(live->waveY[k] / 128 * 128, stored->waveY[k]) << k;
  // Sentence 1 was renewed last, so it is the current one.
  EXPECT_EQ(pool_->CurrentSentence(), 1);
  EXPECT_NE(pool_->Record(1), nullptr);
  EXPECT_NE(pool_->Tutor(1), nullptr);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(PoolRenewTest, RecordsTheSessionCheckOfEachRenew) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  Renew(0);
  EXPECT_TRUE(pool_->SessionCheckPassed());
  Renew(0, SessionCheck(kTag) + 1);
  EXPECT_FALSE(pool_->SessionCheckPassed());
  Renew(99, SessionCheck(kTag));  // an index outside the pool is checked all the same
  EXPECT_TRUE(pool_->SessionCheckPassed());
}

TEST_F(PoolRenewTest, ALoadedSentenceIsNotReadAgain) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  const std::string first = Renew(0);
  // Without this, two identical error replies would satisfy the comparison below.
  ASSERT_TRUE(ParseBlock(pemu::Utf8ToWide(first)));
  // Overwrites the pool's local copy with text that could not load, so an equal second reply can
  // only come from what is already in memory.
  ScratchFolder::WriteText(pool_->LocalPaths()[0], "no longer a sentence file");
  EXPECT_EQ(Renew(0), first);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(PoolRenewTest, AnIndexOutsideThePoolLeavesNoCurrentSentence) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  // Makes sentence 0 current first, so that the -1 after the first bad index shows a reset and not
  // just the initial state.
  Renew(0);
  // With one sentence loaded only index 0 is valid: 1 is just past the end, -1 just below the
  // start and 99 far outside.
  for (int index : {99, 1, -1}) {
    EXPECT_EQ(Renew(index), Error(index, 902, 1007));
    EXPECT_EQ(pool_->CurrentSentence(), -1) << index;
  }
}

// An absent pool has its own codes, 901 and 1006, unlike the 902 and 1007 of a sentence that
// cannot be had, and it also raises a box.
TEST_F(PoolRenewTest, BeforeAnyPreloadRenewChangesNothing) {
  EXPECT_EQ(Renew(0, 12345), Error(0, 901, 1006));
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("CZwvPool::Renew(): Error! m_pRezi cannot be null"));
  EXPECT_FALSE(pool_->SessionCheckPassed());
  EXPECT_EQ(pool_->CurrentSentence(), -1);
}

struct BadSentence {
  const char* name;
  std::string file;
  const char* box;  // the start of the box, or nullptr for none
};

// The position of an entry in this list becomes its index in the pool, because the test preloads
// the files in the same order.
std::vector<BadSentence> BadSentences() {
  const synthetic::Take take = synthetic::SeaShoeMan(7);
  zwv5::SentenceFileContents contents;
  contents.version = 5;
  contents.sentence = kSeaShoeMan;
  contents.samples = take.samples;
  // The block has the full expected size but only zeros as content, so its size alone gives no
  // reason to refuse it.
  contents.alignInfo.assign(AnalyzedAudio::GetSizeOfAlignInfo(), 0);
  const auto encoded = zwv5::EncodeSentenceFile(contents);
  // Must follow the first encoding: the same contents are encoded again, now differing only in the
  // absent block.
  contents.alignInfo.clear();
  const auto withoutBlock = zwv5::EncodeSentenceFile(contents);
  return {
      {"an align-info block of zeros", std::string(encoded.begin(), encoded.end()), nullptr},
      {"version 5 without a block", std::string(withoutBlock.begin(), withoutBlock.end()), nullptr},
      {"a language without a mapping", SentenceFile(take, kSeaShoeMan, {.version = 4, .l2Type = 2}),
       nullptr},
      {"an empty sentence", SentenceFile(take, L"", {.version = 4}), nullptr},
      {"words the dictionary lacks", SentenceFile(take, L"Zebra crossing.", {.version = 4}),
       nullptr},
      {"not a sentence file", "RIFF....WAVE", "Not able to load zwv file : \""},
  };
}

// Unlike an index outside the pool, an index whose file fails to load still becomes the current
// sentence, though it has neither record nor tutor.
TEST_F(PoolRenewTest, ASentenceThatCannotBeLoadedGives902AndKeepsNothing) {
  const std::vector<BadSentence> bad = BadSentences();
  std::vector<std::string> files;
  for (const BadSentence& b : bad) files.push_back(b.file);
  Preload(files);
  for (size_t i = 0; i < bad.size(); ++i) {
    // Boxes pile up over the whole loop, so each entry is judged by the increase and not by the
    // total.
    const size_t boxesBefore = scratch_.boxes().texts().size();
    pemu::DiagCapture quiet;
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second attempt starts afresh (ASan)
      EXPECT_EQ(Renew(static_cast<int>(i)), Error(static_cast<int>(i), 902, 1007)) << bad[i].name;
    }
    EXPECT_EQ(pool_->CurrentSentence(), static_cast<int>(i)) << bad[i].name;
    EXPECT_EQ(pool_->Record(static_cast<int>(i)), nullptr) << bad[i].name;
    EXPECT_EQ(pool_->Tutor(static_cast<int>(i)), nullptr) << bad[i].name;
    const std::vector<std::string> boxes = scratch_.boxes().texts();
    if (bad[i].box == nullptr) {
      EXPECT_EQ(boxes.size(), boxesBefore) << bad[i].name;
    } else {
      // Two attempts give two boxes, which shows that the failure is reported anew each time. The
      // assertion also guards the calls to back() below.
      ASSERT_EQ(boxes.size(), boxesBefore + 2) << bad[i].name;
      EXPECT_THAT(boxes.back(), testing::StartsWith(bad[i].box));
      EXPECT_THAT(boxes.back(), HasSubstr(".(-3) \n" + scratch_.SupportLine()));
    }
  }
}

TEST_F(PoolRenewTest, AMissingFileIsNamedInABox) {
  Preload({SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan)});
  // Removed after the preload, so it is Renew that finds the file gone. The box differs from the
  // one for a file that opens but is not a sentence file.
  std::filesystem::remove(pool_->LocalPaths()[0]);
  EXPECT_EQ(Renew(0), Error(0, 902, 1007));
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Not able to open zwv file : \"" + pool_->LocalPaths()[0] + "\". \n" +
                          scratch_.SupportLine()));
}

}  // namespace
