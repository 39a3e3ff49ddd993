#include "audio/Wave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/base/Diagnostics.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/ScratchFolder.h"

namespace {

using audiotest::ReadFile;

// A path as CWave takes it.
std::wstring Wide(const std::filesystem::path& path) { return path.wstring(); }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(WaveBuffer, ShrinkKeepsArrayGrowGivesZeroedArray) {
  CWaveBuffer buffer;
  buffer.SetBytesCount(4096);
  std::memset(buffer.GetBuffer(), 0x55, 4096);
  const BYTE* big = buffer.GetBuffer();
  buffer.SetBytesCount(100);
  EXPECT_EQ(buffer.GetBuffer(), big);
  EXPECT_EQ(buffer.GetBytesCount(), 100u);
  buffer.SetBytesCount(4096);
  EXPECT_EQ(buffer.GetBytesCount(), 4096u);
  for (DWORD i = 0; i < 4096; ++i) ASSERT_EQ(buffer.GetBuffer()[i], 0) << i;
}

TEST(WaveBuffer, CopiesAreDeepAndEmptyCopyIsEmpty) {
  const BYTE bytes[] = {1, 2, 3, 4};
  CWaveBuffer a;
  a.CopyBuffer(bytes, 4);
  CWaveBuffer b(a);
  CWaveBuffer c;
  c = a;
  EXPECT_NE(b.GetBuffer(), a.GetBuffer());
  EXPECT_NE(c.GetBuffer(), a.GetBuffer());
  EXPECT_EQ(std::memcmp(c.GetBuffer(), bytes, 4), 0);
  a.CopyBuffer(nullptr, 0);
  EXPECT_EQ(a.GetBytesCount(), 0u);
  EXPECT_EQ(b.GetBytesCount(), 4u);
}

TEST(Wave, AdoptsArrayAndKeepsFormat) {
  CWave wave;
  wave.SetBuffer(new BYTE[8](), 8, false);
  BYTE* adopted = new BYTE[6]{1, 0, 2, 0, 3, 0};
  wave.SetBuffer(adopted, 6, false);  // the first array is freed (ASan checks)
  EXPECT_EQ(wave.GetBuffer(), adopted);
  EXPECT_EQ(wave.GetNumOfSamples(), 6u);
  EXPECT_EQ(wave.GetFormat(), DefaultWaveFormat());
  CWave copy;
  copy = wave;
  const CWave& same = copy;
  copy = same;  // self-assignment keeps the samples
  EXPECT_NE(copy.GetBuffer(), wave.GetBuffer());
  EXPECT_EQ(audiotest::Samples(copy), audiotest::Samples(wave));
}

struct HeaderCase {
  size_t samples;
  size_t fileBytes;
  uint32_t riffSize;
  uint32_t dataSize;
};

TEST(Wave, SaveWritesRiffHeader) {
  ScratchFolder dir;
  for (const HeaderCase& c : {HeaderCase{0, 44, 36, 0}, HeaderCase{22050, 44144, 44136, 44100}}) {
    const std::filesystem::path path = dir.Path("h" + std::to_string(c.samples) + ".wav");
    audiotest::MakeWave(audiotest::Ramp(c.samples)).Save(path.wstring());
    const std::vector<uint8_t> b = ReadFile(path);
    ASSERT_EQ(b.size(), c.fileBytes);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(b, 4), c.riffSize);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(b, 16), 16u);
    const std::vector<uint8_t> format(b.begin() + 20, b.begin() + 36);
    EXPECT_EQ(format, (std::vector<uint8_t>{1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 16, 0}));
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(Le32(b, 40), c.dataSize);
  }
}

TEST(Wave, SaveLoadRoundTripAndSoxiReadsTheFile) {
  ScratchFolder dir;
  const std::filesystem::path path = dir.Path("round trip.wav");
  const std::vector<short> samples = testsound::Samples({.hz = 440}, 22050);
  audiotest::MakeWave(samples).Save(path.wstring());

  CWave loaded;
  loaded.Load(path.wstring());
  EXPECT_EQ(loaded.GetFormat(), DefaultWaveFormat());
  EXPECT_EQ(audiotest::Samples(loaded), samples);

  std::string info;
  for (const char* option : {"-t", "-r", "-c", "-b", "-e", "-s"}) {
    int status = -1;
    info += audiotest::Run(std::string("soxi ") + option + " '" + path.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << option;
  }
  EXPECT_EQ(info, "wav\n22050\n1\n16\nSigned Integer PCM\n22050\n");
}

TEST(Wave, LoadsAFileMadeBySox) {
  ScratchFolder dir;
  const std::filesystem::path path = dir.Path("sox.wav");
  int status = -1;
  audiotest::Run("sox -n -r 22050 -c 1 -b 16 '" + path.string() + "' synth 0.5 sine 300 2>&1", &status);
  ASSERT_EQ(status, 0);
  CWave wave;
  wave.Load(path.wstring());
  EXPECT_EQ(wave.GetFormat().nSamplesPerSec, 22050u);
  EXPECT_EQ(wave.GetNumOfSamples(), 2u * 11025);
}

TEST(Wave, RejectedFileReportsAndKeepsPreviousSound) {
  ScratchFolder dir;
  const std::vector<short> before = audiotest::Ramp(10);
  CWave wave = audiotest::MakeWave(before);

  const std::filesystem::path notRiff = dir.Path("x.wav");
  audiotest::WriteFile(notRiff, {'R', 'I', 'F', 'X', 0, 0, 0, 0});
  pemu::DiagCapture capture;
  try {
    wave.Load(notRiff.wstring());
    FAIL() << "no exception";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::kInvalidFile);
    EXPECT_EQ(e.m_strFileName, notRiff.wstring());
  }
  EXPECT_EQ(capture.error(), "RIFF is not <RIFX>\n");
  EXPECT_EQ(audiotest::Samples(wave), before);

  EXPECT_THROW(wave.Load(Wide(dir.Path("missing.wav"))), CFileException);
  EXPECT_THROW(wave.Save(Wide(dir.Path("no-such-dir/a.wav"))), CFileException);
  EXPECT_EQ(audiotest::Samples(wave), before);
}

// Files whose fields lie about their sizes or end early.
TEST(Wave, LoadBoundsSizesByTheFile) {
  ScratchFolder dir;
  const std::filesystem::path good = dir.Path("good.wav");
  audiotest::MakeWave(audiotest::Ramp(100)).Save(good.wstring());
  const std::vector<uint8_t> bytes = ReadFile(good);

  // The data size claims 4 GB; the file holds 200 bytes.
  std::vector<uint8_t> huge = bytes;
  huge[40] = huge[41] = huge[42] = huge[43] = 0xFF;
  audiotest::WriteFile(dir.Path("huge.wav"), huge);
  CWave wave;
  wave.Load(Wide(dir.Path("huge.wav")));
  EXPECT_EQ(audiotest::Samples(wave), audiotest::Ramp(100));

  // Cut inside the format chunk, and a format size that is neither 16 nor 18.
  audiotest::WriteFile(dir.Path("cut.wav"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 30));
  try {
    wave.Load(Wide(dir.Path("cut.wav")));
    FAIL() << "no exception";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::kEndOfFile);
  }
  std::vector<uint8_t> odd = bytes;
  odd[16] = 40;
  audiotest::WriteFile(dir.Path("odd.wav"), odd);
  EXPECT_THROW(wave.Load(Wide(dir.Path("odd.wav"))), CFileException);
  EXPECT_EQ(audiotest::Samples(wave), audiotest::Ramp(100));
}

TEST(Wave, ReportsMissingDataTagAndReadsOn) {
  ScratchFolder dir;
  const std::filesystem::path path = dir.Path("list.wav");
  audiotest::MakeWave(audiotest::Ramp(4)).Save(path.wstring());
  std::vector<uint8_t> bytes = ReadFile(path);
  std::memcpy(&bytes[36], "LIST", 4);
  audiotest::WriteFile(path, bytes);
  pemu::DiagCapture capture;
  CWave wave;
  wave.Load(path.wstring());
  EXPECT_EQ(capture.error(), "data is <LIST>\n");
  EXPECT_EQ(audiotest::Samples(wave), audiotest::Ramp(4));
}

TEST(Wave, EighteenByteFormatSkipsItsFactChunk) {
  ScratchFolder dir;
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
                            1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 16, 0, 0, 0,
                            'f', 'a', 'c', 't', 4, 0, 0, 0, 2, 0, 0, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 7, 0, 9, 0};
  audiotest::WriteFile(dir.Path("ext.wav"), b);
  CWave wave;
  wave.Load(Wide(dir.Path("ext.wav")));
  EXPECT_EQ(audiotest::Samples(wave), (std::vector<short>{7, 9}));
}

}  // namespace
