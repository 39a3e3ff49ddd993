/*
 * Checks that sentence files load into a ZWVFile with every field intact, and that damaged ones
 * are refused. Most tests encode a SmallSentence, often with the block from NihaoBlock, change its
 * bytes and load them through an in-memory stream. Refusal comes in two stages: ZWVFile checks the
 * file's structure, and SavedAlignedAudio then checks the content of the alignment block.
 * ExpectEmpty states what a refused load must leave behind. The corruption tests patch bytes at
 * fixed offsets, so they depend on the exact field layout of SmallSentence.
 */
#include "platform/zwv5/SentenceFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/stored/AlignInfo.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/AlignInfoFixtures.h"
#include "tests/zwv5/RecordFixtures.h"

namespace {

// An alignment block that the stored tutor accepts, written by the program's own WriteAlignInfo.
// Tests that damage one byte of it can therefore blame a refusal on that byte.
std::vector<unsigned char> NihaoBlock() {
  FakeAlignedAudio audio = MandarinNihao();
  std::vector<unsigned char> block(aligninfo::kSize);
  EXPECT_EQ(WriteAlignInfo(audio, block.data()), 0);
  return block;
}

// The state of a new record, and also the one required after a failed load: no field read before
// the error may remain visible. The L2 type, date and teacher ID are not covered here.
void ExpectEmpty(ZWVFile& record) {
  EXPECT_EQ(record.GetSamples(), nullptr);
  EXPECT_EQ(record.GetNumOfSamples(), 0u);
  EXPECT_EQ(record.GetAlignInfo(), nullptr);
  EXPECT_EQ(record.GetAlignInfoSize(), 0);
  EXPECT_EQ(record.GetZWVVersion(), 0);
  EXPECT_EQ(record.GetSentence(), L"");
  EXPECT_STREQ(record.GetMBCSSentence(), "");
}

TEST(ZWVFile, ConstructsEmpty) {
  ZWVFile record;
  ExpectEmpty(record);
  EXPECT_EQ(record.GetL2Type(), ZWVFile::L2English);
  EXPECT_EQ(record.GetDate(), 0u);
  EXPECT_EQ(record.GetTeacherID(), L"");
}

TEST(ZWVFile, LoadsEveryFieldOfEachVersion) {
  // The versions lie on both sides of 5, the first with an alignment block, and reach the ends of
  // the version byte. Unknown versions such as 6 and 255 must load like version 5.
  for (int version : {0, 4, 5, 6, 255}) {
    SCOPED_TRACE(version);
    zwv5::SentenceFileContents c = SmallSentence(NihaoBlock(), static_cast<uint8_t>(version), 7);
    c.originalAudioType = ZWVFile::AudioMp3;
    c.subL2Type = 2;
    c.reserved1 = -9;
    c.reserved2 = 1 << 30;
    c.teacherId = L"\U0001F600 teacher";  // outside the BMP: a surrogate pair in the file
    ZWVFile record;
    ASSERT_EQ(LoadRecord(c, record), ZWV_OK);
    EXPECT_EQ(record.GetZWVVersion(), version);
    EXPECT_EQ(record.GetOriginalAudioType(), ZWVFile::AudioMp3);
    EXPECT_EQ(record.GetL2Type(), 7);
    EXPECT_EQ(record.GetSubL2Type(), 2);
    EXPECT_EQ(record.GetDate(), 20240131u);
    EXPECT_EQ(record.GetTeacherID(), c.teacherId);
    EXPECT_EQ(record.GetSentence(), L"\u4f60\u597d");
    EXPECT_STREQ(record.GetMBCSSentence(), "\xE4\xBD\xA0\xE5\xA5\xBD");
    ASSERT_EQ(record.GetNumOfSamples(), c.samples.size());
    EXPECT_EQ(std::vector<int16_t>(record.GetSamples(), record.GetSamples() + c.samples.size()),
              c.samples);
    // The contents carry a block in every case, but below version 5 the record must come back
    // without one.
    if (version >= 5) {
      ASSERT_EQ(record.GetAlignInfoSize(), aligninfo::kSize);
      EXPECT_EQ(std::memcmp(record.GetAlignInfo(), c.alignInfo.data(), aligninfo::kSize), 0);
    } else {
      EXPECT_EQ(record.GetAlignInfoSize(), 0);
      EXPECT_EQ(record.GetAlignInfo(), nullptr);
    }
  }
}

TEST(ZWVFile, MultibyteSentenceIsCutAtACharacterBoundary) {
  // The multibyte copy holds at most 2047 bytes before its NUL. Of 700 characters with 3 bytes
  // each, 682 take 2046 bytes; one more would need 2049, so the copy ends one byte short of the
  // limit and not inside a character.
  struct Case {
    std::wstring sentence;
    size_t expectedBytes;
  } cases[] = {
      {std::wstring(2047, L'a'), 2047},
      {std::wstring(2048, L'a'), 2047},
      {std::wstring(700, L'\u4f60'), 2046},  // 682 whole characters of 3 bytes
  };
  for (const auto& c : cases) {
    // Without a block, yet still version 5: an empty block is valid too.
    auto contents = SmallSentence({});
    contents.sentence = c.sentence;
    ZWVFile record;
    ASSERT_EQ(LoadRecord(contents, record), ZWV_OK);
    EXPECT_EQ(std::strlen(record.GetMBCSSentence()), c.expectedBytes);
    // Only the multibyte copy is cut; the wide sentence keeps its full length.
    EXPECT_EQ(record.GetSentence(), c.sentence);
  }
}

TEST(ZWVFile, ReadsFromTheFilesCurrentPosition) {
  std::vector<unsigned char> bytes = {'j', 'u', 'n', 'k'};
  const auto file = zwv5::EncodeSentenceFile(SmallSentence(NihaoBlock()));
  bytes.insert(bytes.end(), file.begin(), file.end());
  std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(stream, nullptr);
  // Skips the four junk bytes. A loader that rewound the stream, or took the whole stream's size
  // as the sentence file's, would fail here.
  ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
  ZWVFile record;
  EXPECT_EQ(record.LoadFromZWVFile(stream), ZWV_OK);
  // The loader leaves the stream open, so closing it stays with the caller.
  std::fclose(stream);
  EXPECT_EQ(record.GetSentence(), L"\u4f60\u597d");
  EXPECT_EQ(record.LoadFromZWVFile(nullptr), ZWV_ERR_READ);
}

TEST(ZWVFile, RefusesAFileLargerThanAnySentence) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  // Extends the empty file to one byte over the limit without writing its contents; the size alone
  // must cause the refusal.
  ASSERT_EQ(ftruncate(fileno(stream), zwv5::kMaxSentenceFileBytes + 1), 0);
  ZWVFile record;
  EXPECT_EQ(record.LoadFromZWVFile(stream), ZWV_ERR_TOO_LARGE);
  std::fclose(stream);
  ExpectEmpty(record);
}

// --- Corrupt files ----------------------------------------------------------

// Field offsets of SmallSentence(): 4 magic, 1 version, 6 x 4 header fields,
// then the counted fields.
constexpr size_t kTeacherCount = 29;                   // "T-07": 4 units
// Each counted field is a 4-byte count followed by 2-byte units. The teacher ID takes 4 + 4 * 2 =
// 12 bytes, which puts this count at 29 + 12 = 41, the sample count at 41 + 8 = 49 and the block
// size at 49 + 16 = 65.
constexpr size_t kSentenceCount = kTeacherCount + 12;  // 2 units
constexpr size_t kSampleCount = kSentenceCount + 8;    // 6 samples
constexpr size_t kAlignInfoCount = kSampleCount + 16;

TEST(ZWVFileCorruption, EveryTruncationIsAnError) {
  const auto file = zwv5::EncodeSentenceFile(SmallSentence(NihaoBlock()));
  // Ties the offsets above to what the encoder really writes: a changed layout stops the test here
  // instead of letting the cases patch the wrong bytes.
  ASSERT_EQ(file.size(), kAlignInfoCount + 4 + aligninfo::kSize);
  // Runs from the empty file to one byte short of the full one, so cuts inside a count, inside a
  // field and exactly between two fields are all tried.
  for (size_t size = 0; size < file.size(); ++size) {
    ZWVFile record;
    ASSERT_NE(LoadRecordFromBytes(std::span(file).first(size), record), ZWV_OK) << "size " << size;
    ExpectEmpty(record);
  }
}

TEST(ZWVFileCorruption, BadCountsMagicAndTrailingBytes) {
  const auto valid = zwv5::EncodeSentenceFile(SmallSentence(NihaoBlock()));
  // The huge counts target size arithmetic: 2^31 units of 2 bytes wrap to 0 in 32 bits, and 2^32-1
  // is -1 when signed. The small errors shift what follows: with a sentence count of 1, the second
  // character's bytes 7D 59 become the start of the sample count, which reads as 0x0006597D, or
  // 416125 samples.
  struct Case {
    const char* name;
    size_t offset;  // of a 32-bit count, or SIZE_MAX for the change below
    uint32_t count;
    ZWVErrorType expected;
  } cases[] = {
      {"teacher count 2^32-1", kTeacherCount, 0xFFFFFFFF, ZWV_ERR_CORRUPT},
      {"teacher count 2^31", kTeacherCount, 0x80000000, ZWV_ERR_CORRUPT},
      {"sentence count past the end", kSentenceCount, 2000, ZWV_ERR_CORRUPT},
      {"sentence count one short", kSentenceCount, 1, ZWV_ERR_CORRUPT},
      {"sample count 2^31-1", kSampleCount, 0x7FFFFFFF, ZWV_ERR_CORRUPT},
      {"sample count one too many", kSampleCount, 7, ZWV_ERR_CORRUPT},
      {"align-info size 2^32-1", kAlignInfoCount, 0xFFFFFFFF, ZWV_ERR_CORRUPT},
      {"align-info size 2545", kAlignInfoCount, 2545, ZWV_ERR_CORRUPT},
      {"align-info size 2543", kAlignInfoCount, 2543, ZWV_ERR_CORRUPT},
      {"bad magic", 0, 0x3146575A, ZWV_ERR_BAD_MAGIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = valid;
    le::WriteUint32(file.data() + c.offset, c.count);
    ZWVFile record;
    EXPECT_EQ(LoadRecordFromBytes(file, record), c.expected);
    ExpectEmpty(record);
  }

  // A file must end with its last field; even one extra byte makes it corrupt.
  auto trailing = valid;
  trailing.push_back(0);
  auto oldWithBlock = valid;
  oldWithBlock[4] = 4;  // a version-4 file has no block, so its bytes are left over
  for (const auto& file : {trailing, oldWithBlock}) {
    ZWVFile record;
    EXPECT_EQ(LoadRecordFromBytes(file, record), ZWV_ERR_CORRUPT);
  }
}

TEST(ZWVFileCorruption, BadBlocksLoadButAreRefusedByTheStoredTutor) {
  // Each case changes one byte of a good block and keeps its size, which is why the loader still
  // accepts the file. The syllable count, for example, keeps its low byte 2 and gets the high byte
  // 0x7F.
  struct Case {
    const char* name;
    int offset;
    unsigned char value;
  } cases[] = {
      {"phoneme count 127 over a 5-symbol string", aligninfo::kNumPhonemes, 127},
      {"syllable count 0x7F02", aligninfo::kNumSyllables + 1, 0x7F},
      {"no NUL", aligninfo::kPhonemes + 5, 'a'},
      {"word start outside the phonemes", aligninfo::kWordStart + 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = NihaoBlock();
    block[c.offset] = c.value;
    ZWVFile record;
    ASSERT_EQ(LoadRecord(SmallSentence(block), record), ZWV_OK);
    SavedAlignedAudio tutor(Mandarin);
    pemu::DiagCapture capture;
    EXPECT_EQ(tutor.LoadFromZWV(&record), -1);
    // A refused block must leave the tutor without phonemes, not with the damaged count.
    EXPECT_EQ(tutor.GetNumOfPhonemes(), 0);
  }
}

// Any single damaged byte: the loader and the stored tutor either refuse the
// file or give values that can be read without leaving their buffers (the
// sanitizer builds watch the reads), each word starting on one of the
// tutor's phonemes.
TEST(ZWVFileCorruption, EveryDamagedByteIsHandled) {
  const auto valid = zwv5::EncodeSentenceFile(SmallSentence(NihaoBlock()));
  pemu::DiagCapture capture;
  int loaded = 0;
  for (unsigned char value : {0x00, 0x7F, 0xFF}) {
    for (size_t i = 0; i < valid.size(); ++i) {
      // A fresh copy each time, so at most one byte differs from the valid file. Where the byte
      // already had this value, the file is unchanged and must load.
      auto file = valid;
      file[i] = value;
      ZWVFile record;
      if (LoadRecordFromBytes(file, record) != ZWV_OK) continue;
      SavedAlignedAudio tutor(Mandarin);
      if (tutor.LoadFromZWV(&record) != 0) continue;
      ++loaded;
      for (int w = 0; w < tutor.GetNumOfWords(); ++w) {
        const int start = tutor.GetWordStartPosition(w);
        EXPECT_TRUE(start >= 0 && start < tutor.GetNumOfPhonemes()) << "byte " << i << ", word " << w;
        // The result is not checked; the call is there to make the tutor read its pitch data for
        // this word.
        tutor.GetWordPitch(w);
      }
      tutor.DumpData();
      capture.Clear();
    }
  }
  EXPECT_GT(loaded, 0);  // damage to the samples leaves a file that loads
}

}  // namespace
