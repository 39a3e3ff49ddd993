// The sentence-file tool, run as a program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/stored/AlignInfo.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/LittleEndian.h"
#include "platform/zwv5/WavFile.h"
#include "tests/engine/AlignInfoFixtures.h"
#include "tests/zwv5/RecordFixtures.h"
#include "tests/zwv5/Workspace.h"

namespace {

// The path must not depend on the current directory, because Workspace::Run changes into the
// scratch folder before it starts the program.
const std::string kTool = PEMU_BINARY_DIR "/bin/zwvtool";

class ZwvTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Half a second at 22050 Hz is 11025 samples, in the one format that write accepts.
    ASSERT_EQ(ws_.Run("sox -n -r 22050 -c 1 -b 16 tone.wav synth 0.5 sine 300"), 0) << ws_.Output();
    // The samples are kept so that a test can compare what lands in the record with what the WAV
    // file held.
    ASSERT_EQ(zwv5::ReadWavFile(ws_.Path("tone.wav").c_str(), tone_), zwv5::WAV_OK);
    FakeAlignedAudio audio = MandarinNihao();
    std::vector<unsigned char> block(aligninfo::kSize);
    ASSERT_EQ(WriteAlignInfo(audio, block.data()), 0);
    ws_.WriteBytes(ws_.Path("nihao.bin"), block);
  }
  // Each call replaces output.txt, so Output() must be read before the next Tool() or Run() call.
  int Tool(const std::string& args) { return ws_.Run(kTool + " " + args); }
  ZWVErrorType Load(const std::string& name, ZWVFile& record) {
    return LoadRecordFromBytes(Workspace::ReadBytes(ws_.Path(name)), record);
  }

  Workspace ws_;
  zwv5::WavAudio tone_;
};

TEST_F(ZwvTool, HelpPrintsUsage) {
  ASSERT_EQ(Tool("--help"), 0);
  for (const char* word : {"Usage:", "zwvtool write", "zwvtool pack", "zwvtool dump"}) {
    EXPECT_NE(ws_.Output().find(word), std::string::npos) << word;
  }
  // Status 2 means that no known command was given; a known command with bad input ends with 1, as
  // RefusesBadInput checks.
  EXPECT_EQ(Tool(""), 2);
  EXPECT_EQ(Tool("frobnicate"), 2);
}

TEST_F(ZwvTool, WritesASentenceWithItsAlignment) {
  // The escaped bytes are UTF-8: E4 BD A0 is U+4F60 and E5 A5 BD is U+597D, the two characters
  // expected from the record below. With no --version, the stored block makes the file version 5.
  ASSERT_EQ(Tool("write nihao.vda --wav tone.wav --sentence '\xE4\xBD\xA0\xE5\xA5\xBD' --l2type 1 "
                 "--align-info nihao.bin --teacher T-07 --date 20240131"),
            0)
      << ws_.Output();
  ZWVFile record;
  ASSERT_EQ(Load("nihao.vda", record), ZWV_OK);
  EXPECT_EQ(record.GetZWVVersion(), 5);
  EXPECT_EQ(record.GetL2Type(), ZWVFile::L2Mandarin);
  EXPECT_EQ(record.GetSentence(), L"\u4f60\u597d");
  EXPECT_EQ(record.GetTeacherID(), L"T-07");
  EXPECT_EQ(record.GetDate(), 20240131u);
  // This must be an ASSERT: the memcmp below reads two bytes for each sample on both sides, so
  // unequal counts would let it run past the shorter one.
  ASSERT_EQ(record.GetNumOfSamples(), tone_.samples.size());
  EXPECT_EQ(std::memcmp(record.GetSamples(), tone_.samples.data(), 2 * tone_.samples.size()), 0);
  SavedAlignedAudio tutor(Mandarin);
  ASSERT_EQ(tutor.LoadFromZWV(&record), 0);
  EXPECT_STREQ(tutor.GetPhonemes(), "nihao");

  ASSERT_EQ(Tool("dump nihao.vda"), 0);
  // The last two strings come from the decoded block, which goes to standard error; they are found
  // because Run sends both streams to output.txt.
  for (const char* text :
       {"sentence: \xE4\xBD\xA0\xE5\xA5\xBD", "L2Type: 1", "align info: 2544 bytes",
        "Language Type = ZH", "m_strPhonemes = [nihao]"}) {
    EXPECT_NE(ws_.Output().find(text), std::string::npos) << text;
  }
}

TEST_F(ZwvTool, WritesAnyVersionAndLanguage) {
  ASSERT_EQ(Tool("write old.vda --wav tone.wav --sentence konnichiwa --l2type 3 --version 4"), 0);
  ZWVFile old;
  ASSERT_EQ(Load("old.vda", old), ZWV_OK);
  EXPECT_EQ(old.GetZWVVersion(), 4);
  EXPECT_EQ(old.GetL2Type(), ZWVFile::L2Japanese);
  EXPECT_EQ(old.GetAlignInfo(), nullptr);

  // L2 type 9 maps to no language and version 6 has no block, yet the tool still ends with 0: the
  // number is stored as given and the absent block only causes a warning.
  ASSERT_EQ(Tool("write bare.vda --wav tone.wav --sentence x --l2type 9 --version 6"), 0);
  ZWVFile bare;
  ASSERT_EQ(Load("bare.vda", bare), ZWV_OK);
  EXPECT_EQ(bare.GetZWVVersion(), 6);
  EXPECT_EQ(bare.GetL2Type(), 9);
  EXPECT_EQ(bare.GetAlignInfoSize(), 0);

  // A block that is wrong for the language is written, with a warning, so
  // that tests can make such files.
  ASSERT_EQ(Tool("write wrong.vda --wav tone.wav --sentence x --l2type 0 --align-info nihao.bin"),
            0);
  EXPECT_NE(ws_.Output().find("warning"), std::string::npos);
}

// The default version is one the program loads: with a stored alignment 5,
// without one 4 (the program aligns the tutor itself). A version-5 file
// without the block, which the program refuses, is written only on request
// and with a warning that names the missing option.
TEST_F(ZwvTool, DefaultVersionFollowsTheStoredAlignment) {
  struct Case {
    const char* options;
    int version;
    bool block;
    bool warning;
  };
  const Case cases[] = {
      {"", 4, false, false},
      {"--l2type 1 --align-info nihao.bin", 5, true, false},
      {"--version 3", 3, false, false},
      {"--version 5", 5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Tool(std::string("write s.vda --wav tone.wav --sentence x ") + c.options), 0) << ws_.Output();
    // A successful write is otherwise silent about this option. The other warning says "align-info
    // block" without the leading dashes, so it would not match here.
    EXPECT_EQ(ws_.Output().find("--align-info") != std::string::npos, c.warning) << ws_.Output();
    ZWVFile record;
    ASSERT_EQ(Load("s.vda", record), ZWV_OK);
    EXPECT_EQ(record.GetZWVVersion(), c.version);
    EXPECT_EQ(record.GetAlignInfo() != nullptr && record.GetAlignInfoSize() > 0, c.block);
  }
}

TEST_F(ZwvTool, RefusesBadInput) {
  ASSERT_EQ(ws_.Run("sox -n -r 44100 -c 1 -b 16 fast.wav synth 0.1 sine 300"), 0);
  // Each command is refused for its own reason, such as a wrong rate, a number out of range or a
  // missing "=". All must end with 1 and the "zwvtool: " prefix that Fail adds.
  const char* cases[] = {
      "write a.vda --wav fast.wav --sentence x",
      "write a.vda --wav missing.wav --sentence x",
      "write a.vda --wav tone.wav",
      "write a.vda --wav tone.wav --sentence x --version 256",
      "write a.vda --wav tone.wav --sentence x --l2type one",
      "write a.vda --wav tone.wav --sentence x --version 4 --align-info nihao.bin",
      "write a.vda --wav tone.wav --sentence x --bogus 1",
      "pack p.vdas a.vda",
      "dump tone.wav",
  };
  for (const char* args : cases) {
    EXPECT_EQ(Tool(args), 1) << args;
    EXPECT_NE(ws_.Output().find("zwvtool: "), std::string::npos) << args;
  }
}

TEST_F(ZwvTool, PacksSentencesWithTheirIndexes) {
  ASSERT_EQ(Tool("write a.vda --wav tone.wav --sentence first"), 0);
  ASSERT_EQ(Tool("write b.vda --wav tone.wav --sentence second --version 4"), 0);
  ASSERT_EQ(Tool("pack lesson.vdas a.vda=0,2 b.vda=1"), 0) << ws_.Output();
  const auto a = Workspace::ReadBytes(ws_.Path("a.vda"));
  const auto b = Workspace::ReadBytes(ws_.Path("b.vda"));
  const auto pack = Workspace::ReadBytes(ws_.Path("lesson.vdas"));
  // Five header bytes, then for each entry a 4-byte length, the file, a 2-byte count and 2 bytes
  // per index: two indexes take 4 bytes for a.vda, one takes 2 for b.vda.
  ASSERT_EQ(pack.size(), 5 + (4 + a.size() + 2 + 4) + (4 + b.size() + 2 + 2));
  EXPECT_EQ(pack[0], 1);                         // version
  EXPECT_EQ(le::ReadInt16(pack.data() + 1), 2);  // files
  // The highest index given is 2, so the package covers slots 0 to 2.
  EXPECT_EQ(le::ReadInt16(pack.data() + 3), 3);  // sentence slots
  const unsigned char* entry = pack.data() + 5;
  EXPECT_EQ(le::ReadInt32(entry), static_cast<int32_t>(a.size()));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), entry + 4));
  // Steps over the length and the file to the reference count; the later step of 6 passes that
  // count and its two indexes.
  entry += 4 + a.size();
  EXPECT_EQ(le::ReadInt16(entry), 2);
  EXPECT_EQ(le::ReadInt16(entry + 2), 0);
  EXPECT_EQ(le::ReadInt16(entry + 4), 2);
  entry += 6;
  EXPECT_EQ(le::ReadInt32(entry), static_cast<int32_t>(b.size()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), entry + 4));
  entry += 4 + b.size();
  EXPECT_EQ(le::ReadInt16(entry), 1);
  EXPECT_EQ(le::ReadInt16(entry + 2), 1);

  ASSERT_EQ(Tool("dump lesson.vdas"), 0);
  for (const char* text :
       {"sentence package", "files: 2", "sentences 0 2", "sentences 1", "sentence: second"}) {
    EXPECT_NE(ws_.Output().find(text), std::string::npos) << text;
  }

  // A package a reader must refuse can be made, and the dump says why.
  ASSERT_EQ(Tool("pack new.vdas --version 2 a.vda=0"), 0);
  // Packing accepts the version but dumping does not, since only DecodeSentencePack applies the
  // limit.
  EXPECT_EQ(Tool("dump new.vdas"), 1);
  EXPECT_NE(ws_.Output().find("version 2 is above 1"), std::string::npos);
}

}  // namespace
