/*
 * Checks how a stored tutor is filled from a sentence record and what it then answers. The path is
 * the same throughout: BlockOf turns fake live audio into a block, SmallSentence wraps it in file
 * contents, LoadRecord reads those into a ZWVFile, and LoadFromZWV hands the result to the tutor.
 * One fixture looks at the values after a good load, the other starts from a loaded tutor and
 * shows what a refused load leaves behind. Loading checks the version first, then takes the
 * sentence, then checks the size and content of the block.
 */
#include "engine/stored/SavedAlignedAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/AlignInfoFixtures.h"
#include "tests/zwv5/RecordFixtures.h"

namespace {

std::vector<unsigned char> BlockOf(FakeAlignedAudio audio) {
  std::vector<unsigned char> block(aligninfo::kSize);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and is allowed only in void
  // functions.
  EXPECT_EQ(WriteAlignInfo(audio, block.data()), 0);
  return block;
}

// A tutor loaded from a sentence file whose block the writer made.
class StoredTutor : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper only, and the calling test goes on. Loading again on the
  // same fixture replaces the previous contents.
  void Load(FakeAlignedAudio live, int32_t l2Type) {
    ASSERT_EQ(LoadRecord(SmallSentence(BlockOf(live), 5, l2Type), *record_), ZWV_OK);
    ASSERT_EQ(tutor_.LoadFromZWV(record_.get()), 0);
  }
  // Held by pointer so that a test can destroy the record while the tutor lives on.
  std::unique_ptr<ZWVFile> record_ = std::make_unique<ZWVFile>();
  SavedAlignedAudio tutor_{English};
};

TEST_F(StoredTutor, RoundTripKeepsValuesAtTheBlocksResolution) {
  // The language is set before loading, because the block's symbols are checked against the
  // tutor's language.
  tutor_ = SavedAlignedAudio(Mandarin);
  Load(MandarinNihao(), ZWVFile::L2Mandarin);
  EXPECT_EQ(tutor_.GetLanguageType(), Mandarin);
  EXPECT_EQ(tutor_.GetMatchedSentence(), L"\u4f60\u597d");
  EXPECT_STREQ(tutor_.GetPhonemes(), "nihao");
  EXPECT_EQ(tutor_.GetNumOfSamples(), 22050);
  EXPECT_EQ(tutor_.GetNumOfPhonemes(), 5);
  EXPECT_EQ(tutor_.GetNumOfSyllables(), 2);
  EXPECT_EQ(tutor_.GetNumOfWords(), 2);
  EXPECT_EQ(tutor_.GetUttNumOfPitchSegments(), 2);

  // Positions come back as whole frames times 220: 4 * 220 = 880 and 68 * 220 = 14960. The
  // utterance runs from the first phoneme's start to the last one's end.
  EXPECT_EQ(tutor_.GetPhonemeStartSampleNum(0), 880);  // 1000 falls in frame 4
  EXPECT_EQ(tutor_.GetPhonemeEndSampleNum(4), 14960);  // 15000: frame 68
  EXPECT_EQ(tutor_.GetUttStartSampleNum(), 880);
  EXPECT_EQ(tutor_.GetUttEndSampleNum(), 14960);
  // Wave values come back times 128: 230 * 128 = 29440, and anything below 128 is lost, so 127
  // reads as 0.
  EXPECT_EQ(tutor_.GetWaveY(0), 29440);  // 29490 is kept as 230
  EXPECT_EQ(tutor_.GetWaveY(1), 0);
  EXPECT_EQ(tutor_.GetWaveY(2), 128);
  EXPECT_DOUBLE_EQ(tutor_.GetSylToneProb(1, 0), 0.99);  // 0.999 is kept as 99
  EXPECT_DOUBLE_EQ(tutor_.GetSylToneProb(0, 3), 0.84);
  // Intensity is stored in single precision, so the expected value takes the same route through
  // float.
  EXPECT_EQ(tutor_.GetSyllableIntensity(1), static_cast<double>(2.25e7f));
  EXPECT_EQ(tutor_.GetSyllableToneOrStress(0), 3);
  EXPECT_EQ(tutor_.GetSyllablePitch(1), 210);
  EXPECT_EQ(tutor_.GetSyllableDuration(1), 9000);
  EXPECT_EQ(tutor_.GetSyllableStartPosition(1), 2);
  EXPECT_EQ(tutor_.GetWordStartPosition(1), 2);
  EXPECT_EQ(tutor_.GetPitchContour(127), 127);
  EXPECT_EQ(tutor_.GetIntensityContour(127), 102);
  // Word 0 holds syllable 0 alone, so its pitch is that syllable's 180.
  EXPECT_EQ(tutor_.GetWordPitch(0), 180);

  // The tutor owns its copy: the record may go.
  record_.reset();
  EXPECT_STREQ(tutor_.GetPhonemes(), "nihao");
}

TEST_F(StoredTutor, NonMandarinTutorAnswersNoToneOrStress) {
  Load(EnglishFourSyllables(), ZWVFile::L2English);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tutor_.GetSyllableToneOrStress(i), 0);
    // Without tones the answer is 0 for any syllable, not a value from the table.
    EXPECT_EQ(tutor_.GetSylToneProb(i, 2), 0.0);
  }
}

// Word starts are phoneme positions, and one mean pitch is expected per word.
struct WordTableCase {
  std::vector<int> wordStarts;
  std::vector<int> expectedWordPitch;
};

// The block stores only where words start. A word's syllables run up to the next word's start, or
// to the end for the last word. With starts 0 and 7 the first word has three syllables: (120 + 131
// + 0) / 3 = 83. A syllable with pitch 0 still counts in the divisor.
TEST_F(StoredTutor, DerivesEachWordsSyllables) {
  // Syllables start at phonemes 0, 2, 5, 7 with pitches 120, 131, 0, 150.
  const WordTableCase cases[] = {
      {{0, 5}, {125, 75}},  // (120 + 131) / 2 and (0 + 150) / 2, truncated
      {{0, 2, 5, 7}, {120, 131, 0, 150}},
      {{0}, {100}},  // 401 / 4
      {{0, 7}, {83, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "words " << c.wordStarts.size());
    FakeAlignedAudio live = EnglishFourSyllables();
    live.wordStart = c.wordStarts;
    Load(live, ZWVFile::L2English);
    // Stops here on a wrong count, as the loop below indexes the words by it.
    ASSERT_EQ(tutor_.GetNumOfWords(), static_cast<int>(c.wordStarts.size()));
    for (size_t w = 0; w < c.wordStarts.size(); ++w)
      EXPECT_EQ(tutor_.GetWordPitch(w), c.expectedWordPitch[w]);
  }
}

TEST(SavedAlignedAudio, ConstructedEmptyAndCopyable) {
  SavedAlignedAudio empty(Japanese);
  EXPECT_EQ(empty.GetLanguageType(), Japanese);
  EXPECT_EQ(empty.GetNumOfPhonemes(), 0);
  EXPECT_EQ(empty.GetNumOfSyllables(), 0);
  // There is no last phoneme to ask, so the end must be 0 instead of a read before the table.
  EXPECT_EQ(empty.GetUttEndSampleNum(), 0);
  EXPECT_STREQ(empty.GetPhonemes(), "");
  EXPECT_EQ(empty.GetMatchedSentence(), L"");

  ZWVFile record;
  ASSERT_EQ(
      LoadRecord(SmallSentence(BlockOf(EnglishFourSyllables()), 5, ZWVFile::L2English), record),
      ZWV_OK);
  SavedAlignedAudio loaded(English);
  ASSERT_EQ(loaded.LoadFromZWV(&record), 0);
  SavedAlignedAudio copy(loaded);
  // Assigns over a tutor of another language, next to the copy constructor above, so both ways of
  // copying are covered.
  empty = loaded;
  for (SavedAlignedAudio* a : {&copy, &empty}) {
    EXPECT_EQ(a->GetMatchedSentence(), loaded.GetMatchedSentence());
    EXPECT_STREQ(a->GetPhonemes(), "hElOnAIvw");
    // (0 + 150) / 2 = 75 shows that the word-to-syllable relation survives the copy as well.
    EXPECT_EQ(a->GetWordPitch(1), 75);
  }
}

TEST(ZWVFileRecord, CannotBeCopied) {
  // A copy would share, and free a second time, the sample and align-info
  // buffers.
  static_assert(!std::is_copy_constructible_v<ZWVFile>);
  static_assert(!std::is_copy_assignable_v<ZWVFile>);
}

// --- LoadFromZWV: versions, sizes and blocks ---------------------------------

class LoadFromZWV : public ::testing::Test {
 protected:
  // Each test begins with a good block in place, so that a refused load can be seen to have kept
  // it. The first record is gone when SetUp returns.
  void SetUp() override {
    ZWVFile first;
    ASSERT_EQ(LoadRecord(SmallSentence(BlockOf(MandarinNihao())), first), ZWV_OK);
    first_sentence_ = first.GetSentence();
    ASSERT_EQ(tutor_.LoadFromZWV(&first), 0);
  }
  // Loads a record with this version, sentence and block; returns the result.
  int LoadWith(uint8_t version, std::vector<unsigned char> block) {
    auto contents = SmallSentence(std::move(block), version);
    // A sentence different from the first shows whether a failed load got far enough to take it.
    contents.sentence = L"second";
    ZWVFile record;
    EXPECT_EQ(LoadRecord(contents, record), ZWV_OK);
    // Cleared after the record is read, so the captured text comes from LoadFromZWV alone.
    capture_.Clear();
    return tutor_.LoadFromZWV(&record);
  }
  // Looks at the block's contents only. Whether the sentence changes depends on how far the load
  // got, so the tests check that themselves.
  void ExpectPreviousBlock() {
    EXPECT_STREQ(tutor_.GetPhonemes(), "nihao");
    EXPECT_EQ(tutor_.GetNumOfSyllables(), 2);
  }

  SavedAlignedAudio tutor_{Mandarin};
  std::wstring first_sentence_;
  pemu::DiagCapture capture_;
};

TEST_F(LoadFromZWV, OldVersionIsRefusedAndChangesNothing) {
  EXPECT_EQ(LoadWith(4, {}), -1);
  EXPECT_EQ(capture_.error(),
            "AlignedAudio::LoadFromZWV(): Error, cannot load alined data from an old ZWV file with "
            "Version = [4]\n");
  // The version is checked before anything is taken, so even the sentence is still the old one.
  EXPECT_EQ(tutor_.GetMatchedSentence(), first_sentence_);
  ExpectPreviousBlock();
}

TEST_F(LoadFromZWV, ShortBlockIsRefusedAfterTheSentenceIsTaken) {
  // No block at all, and one that is a single byte short of 2544.
  for (size_t size : {size_t{0}, size_t{2543}}) {
    std::vector<unsigned char> block = BlockOf(MandarinNihao());
    block.resize(size);
    EXPECT_EQ(LoadWith(5, block), -1);
    EXPECT_EQ(capture_.error(),
              "AlignedAudio::LoadFromZWV(): Error, incorrect size of align info in ZWV file.\n");
    // The sentence is taken before the size check, so here the new sentence stands beside the old
    // block.
    EXPECT_EQ(tutor_.GetMatchedSentence(), L"second");
    ExpectPreviousBlock();
  }
}

TEST_F(LoadFromZWV, LargerBlockWarnsAndUsesItsFirstBytes) {
  FakeAlignedAudio live = MandarinNihao();
  // Differs from the phonemes loaded in SetUp, which proves that the new block is in use and not
  // the old one.
  live.phonemes = "niha@";
  std::vector<unsigned char> block = BlockOf(live);
  // One byte beyond the 2544 in use; it leads to a warning, not a refusal.
  block.push_back(0x5A);
  EXPECT_EQ(LoadWith(6, block), 0);
  EXPECT_EQ(
      capture_.error(),
      "AlignedAudio::LoadFromZWV(): Warning, larger align info in the ZWV file. Is this a new "
      "version of ZWV file format?\n");
  EXPECT_STREQ(tutor_.GetPhonemes(), "niha@");
}

TEST_F(LoadFromZWV, InvalidBlockIsRefusedAndTheOldOneKept) {
  // Each case changes a single byte. The syllable count gets a new high byte and becomes 0x7F02 =
  // 32514; 127 phonemes would fit the field but do not match the five symbols stored.
  struct Case {
    const char* name;
    int offset;
    unsigned char value;
  } cases[] = {
      {"127 phonemes claimed", aligninfo::kNumPhonemes, 127},
      {"oversize syllable count", aligninfo::kNumSyllables + 1, 0x7F},
      {"word count 200", aligninfo::kNumWords, 200},
      {"English symbol", aligninfo::kPhonemes, 'I'},
      {"word inside a syllable", aligninfo::kWordStart + 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> block = BlockOf(MandarinNihao());
    block[c.offset] = c.value;
    EXPECT_EQ(LoadWith(5, block), -1);
    EXPECT_EQ(capture_.error(),
              "AlignedAudio::LoadFromZWV(): Error, invalid align info in ZWV file.\n");
    ExpectPreviousBlock();
  }
}

// Values no analysis can measure: the peak finders would find no peak among
// them, and grading would then mark syllable -1.
TEST_F(LoadFromZWV, UnmeasurableValuesAreRefused) {
  // Low byte first; for negative values the shift keeps the sign, so -2 becomes FE FF.
  auto int16 = [](int v) { return std::vector<unsigned char>{uint8_t(v), uint8_t(v >> 8)}; };
  auto float32 = [](float v) {
    std::vector<unsigned char> bytes(4);
    le::WriteFloat32(bytes.data(), v);
    return bytes;
  };
  const struct {
    const char* name;
    int offset;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"duration -2", aligninfo::kSyllableDuration + 2, int16(-2)},
      {"pitch -5", aligninfo::kSyllablePitch, int16(-5)},
      {"intensity -1", aligninfo::kSyllableIntensity + 4, float32(-1.0f)},
      {"intensity NaN", aligninfo::kSyllableIntensity, float32(std::nanf(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> block = BlockOf(MandarinNihao());
    // The bytes are patched in afterwards because the writer itself refuses such values. Offsets +
    // 2 and + 4 address the second syllable's two-byte duration and four-byte intensity.
    std::copy(c.bytes.begin(), c.bytes.end(), block.begin() + c.offset);
    EXPECT_EQ(LoadWith(5, block), -1);
    EXPECT_EQ(capture_.error(),
              "AlignedAudio::LoadFromZWV(): Error, invalid align info in ZWV file.\n");
    ExpectPreviousBlock();
  }
}

TEST_F(LoadFromZWV, NoRecord) {
  capture_.Clear();
  EXPECT_EQ(tutor_.LoadFromZWV(nullptr), -1);
  // Even without a record the failure has to be reported, whatever the wording.
  EXPECT_NE(capture_.error(), "");
  ExpectPreviousBlock();
}

// --- DumpData ------------------------------------------------------------------

TEST(SavedAlignedAudioDump, WritesEverythingAsUtf8OnTheErrorStream) {
  ZWVFile record;
  auto contents = SmallSentence(BlockOf(EnglishFourSyllables()), 5, ZWVFile::L2English);
  contents.sentence = L"Hello, na\u00efve world";
  ASSERT_EQ(LoadRecord(contents, record), ZWV_OK);
  SavedAlignedAudio english(English);
  ASSERT_EQ(english.LoadFromZWV(&record), 0);

  pemu::DiagCapture capture;
  english.DumpData();
  const std::string dump = capture.error();
  EXPECT_EQ(capture.output(), "");
  // rfind with position 0 can match only at the start, so a result of 0 means that the dump begins
  // with this text. \xC3\xAF is the UTF-8 form of the accented letter.
  EXPECT_EQ(dump.rfind("----- SavedAlignedAudio::DumpData() -----\nLanguage Type = EN\n"
                       "GetMatchedSentence() = [Hello, na\xC3\xAFve world]\n"
                       "Size of AlignInfo = 2544 Bytes\n--- Per Utterance ---\n"
                       "GetNumOfSamples() = 44100\n",
                       0),
            0u);
  // Lists end with a comma and a space before the bracket; that is part of the expected format.
  // Positions are printed in samples: frame 5 appears as 1100.
  for (const char* line : {
           "m_strPhonemes = [hElOnAIvw]\n",
           "GetPhonemeStartSampleNum() = [1100, 3300, 5500, 7700, 9900, 12100, 14300, 16500, "
           "18700, ]\n",
           "GetSyllableStartPos() = [0, 2, 5, 7, ]\n",
           "GetSyllablePitch() = [120, 131, 0, 150, ]\n",
           "m_fSyllableIntensityArry = [1e+06, 3e+06, 200000, 7.5e+06, ]\n",
           "--- Per Word ---\nGetWordStartPos() = [0, 5, ]\n",
       }) {
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }
  // The length of 23 is given because the text contains a NUL, at which a plain literal would end.
  // It is the terminator after the nine symbols.
  EXPECT_NE(dump.find(std::string("m_strPhonemes[9] = <\0>\n", 23)), std::string::npos);
  EXPECT_EQ(dump.find("Chinese tones"), std::string::npos);

  ZWVFile mandarinRecord;
  ASSERT_EQ(LoadRecord(SmallSentence(BlockOf(MandarinNihao())), mandarinRecord), ZWV_OK);
  SavedAlignedAudio mandarin(Mandarin);
  ASSERT_EQ(mandarin.LoadFromZWV(&mandarinRecord), 0);
  // Drops the English dump so that the searches below see the Mandarin one alone.
  capture.Clear();
  mandarin.DumpData();
  const std::string zh = capture.error();
  EXPECT_EQ(zh.find("GetMatchedSentence"), std::string::npos);
  // Probabilities and wave values appear as stored, 99 and 230, not scaled back to 0.99 and 29440.
  EXPECT_NE(
      zh.find("--- Chinese tones Per Syllable(=word) ---\nm_nSyllableToneOrStress = [3, 3, ]\n"
              "m_nSyllableToneProb = [\n[0, 5, 10, 84, 0, ]\n[99, 0, 0, 0, 0, ]\n]\n"
              "--- Contour ---\nm_cWaveY = [230, 0, 1, 0, "),
      std::string::npos);
}

}  // namespace
