// Reading back saved takes: only 16-bit mono 22050 Hz files give samples, and
// no chunk size can make the reader loop or read past the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "app/lesson/WavFileReader.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/base/Text.h"
#include "tests/support/ScratchFolder.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// One RIFF chunk, written as given by Wav, which adds no pad byte of its own. A chunk of odd
// length therefore carries its pad byte in `bytes` and its true length in `size`, as {"LIST",
// "abc\0", 3} does.
struct Chunk {
  std::string id;
  std::string bytes;
  std::optional<uint32_t> size = {};  // the size field; absent: the bytes' length
};

struct Format {
  uint16_t channels = 1;
  uint32_t rate = 22050;
  uint16_t bits = 16;
  uint32_t chunkSize = 16;  // extra bytes beyond 16 follow the PCM fields
};

// The writer fills memory in place, so the string has its full length before the call.
std::string U16(uint16_t v) {
  std::string s(2, '\0');
  le::WriteUint16(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  le::WriteUint32(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}

std::string Samples(std::initializer_list<int16_t> values) {
  std::string s;
  // The cast keeps the bit pattern of negative samples: -200 becomes 0xFF38 and is stored as the
  // bytes 38 FF.
  for (int16_t v : values) s += U16(static_cast<uint16_t>(v));
  return s;
}

// Puts a whole file together in memory. The RIFF size counts what follows it, from "WAVE" on: with
// the default format and the 10 bytes of kTake that is 4 + 24 + 8 + 10 = 46, in a file of 54
// bytes.
std::string Wav(const Format& f, const std::vector<Chunk>& chunks) {
  // Format tag 1 is PCM. Byte rate and block size follow from the other fields, 44100 and 2 for
  // the defaults, so a case that changes one field still has a consistent header.
  std::string body = "WAVEfmt " + U32(f.chunkSize) + U16(1) + U16(f.channels) + U32(f.rate) +
                     U32(f.rate * f.channels * f.bits / 8) + U16(f.channels * f.bits / 8) +
                     U16(f.bits);
  // Sizes 17 and 18 both append two zero bytes (17 + 1 - 16 and 18 + 0 - 16). The two files differ
  // in the size field alone, so a reader that forgets the pad byte fails on 17.
  if (f.chunkSize > 16) body += std::string(f.chunkSize + (f.chunkSize & 1) - 16, '\0');  // and a pad byte
  for (const Chunk& c : chunks) {
    body += c.id + U32(c.size.value_or(static_cast<uint32_t>(c.bytes.size()))) + c.bytes;
  }
  return "RIFF" + U32(static_cast<uint32_t>(body.size())) + body;
}

// GoogleTest finds PrintTo through the type and prints the case's name on failure instead of its
// raw bytes.
struct WavCase {
  const char* name;
  std::string bytes;
  std::vector<int16_t> expected;
  friend void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }
};

// Holds both ends of the 16-bit range, so a sign or byte-order slip shows up.
const std::string kTake = Samples({100, -200, 300, 32767, -32768});

// A size on the data chunk that is too large is cut to the bytes present, while one on an earlier
// chunk ends the search, although a good data chunk follows. The size -8 is stored as 0xFFFFFFF8:
// added in 32 bits to the 8 bytes of a chunk header it gives a step of 0, on which a careless
// reader would stay forever.
std::vector<WavCase> WavCases() {
  return {
      {"canonical", Wav({}, {{"data", kTake}}), {100, -200, 300, 32767, -32768}},
      {"upper-case data id", Wav({}, {{"DATA", kTake}}), {100, -200, 300, 32767, -32768}},
      {"other chunks before the data",
       Wav({}, {{"LIST", "abcdef"}, {"fact", "1234"}, {"data", kTake}}),
       {100, -200, 300, 32767, -32768}},
      {"3-byte chunk and its pad byte before the data",
       Wav({}, {{"LIST", std::string("abc\0", 4), 3}, {"data", kTake}}),
       {100, -200, 300, 32767, -32768}},
      {"17-byte format chunk and its pad byte",
       Wav({.chunkSize = 17}, {{"data", kTake}}),
       {100, -200, 300, 32767, -32768}},
      {"18-byte format chunk",
       Wav({.chunkSize = 18}, {{"data", kTake}}),
       {100, -200, 300, 32767, -32768}},
      {"data size past the end",
       Wav({}, {{"data", kTake, 1000000}}),
       {100, -200, 300, 32767, -32768}},
      {"data size of a streamed file",
       Wav({}, {{"data", kTake, 0xFFFFFFFF}}),
       {100, -200, 300, 32767, -32768}},
      {"negative chunk size",
       Wav({}, {{"LIST", "ab", static_cast<uint32_t>(-8)}, {"data", kTake}}),
       {}},
      {"chunk size past the end", Wav({}, {{"LIST", "ab", 0x7FFFFFFF}, {"data", kTake}}), {}},
      {"header only, 44 bytes", Wav({}, {{"data", ""}}), {}},
      {"no data chunk", Wav({}, {{"LIST", "abcdefgh"}}), {}},
      {"stereo", Wav({.channels = 2}, {{"data", kTake}}), {}},
      {"44100 Hz", Wav({.rate = 44100}, {{"data", kTake}}), {}},
      {"8-bit", Wav({.bits = 8}, {{"data", kTake}}), {}},
  };
}

class WavFileReaderTest : public testing::TestWithParam<WavCase> {};

TEST_P(WavFileReaderTest, ReadsOnlyMono22050Hz16Bit) {
  ScratchFolder folder;
  const std::string path = folder.Path("take.wav");
  ScratchFolder::WriteText(path, GetParam().bytes);
  // Reading happens in the constructor and prints a line, so the capture has to exist before the
  // readers do.
  pemu::DiagCapture quiet;
  const WavFileReader fromFile(pemu::Utf8ToWide(path));
  EXPECT_EQ(fromFile.Samples(), GetParam().expected);
  // GetParam() refers to the stored case, so this pointer stays valid while the second reader runs
  // over the same bytes as the first.
  const auto* bytes = reinterpret_cast<const uint8_t*>(GetParam().bytes.data());
  const WavFileReader fromBytes(std::span<const uint8_t>(bytes, GetParam().bytes.size()));
  EXPECT_EQ(fromBytes.Samples(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, WavFileReaderTest, testing::ValuesIn(WavCases()),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores here: "8-bit"
                           // becomes "8_bit". Case names must still differ after this replacement.
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The count is that of the sample bytes, 5 samples of 2 bytes, without the 44 bytes of header
// before them.
TEST(WavFileReaderFiles, TellsTheBytesReadOnTheOutputStream) {
  ScratchFolder folder;
  ScratchFolder::WriteText(folder.Path("take.wav"), Wav({}, {{"data", kTake}}));
  pemu::DiagCapture capture;
  const WavFileReader take(pemu::Utf8ToWide(folder.Path("take.wav")));
  EXPECT_EQ(capture.output(), "readCount = 10\n");
}

TEST(WavFileReaderFiles, AMissingFileIsEmpty) {
  ScratchFolder folder;
  EXPECT_THAT(WavFileReader(pemu::Utf8ToWide(folder.Path("none.wav"))).Samples(), IsEmpty());
}

// The limit itself is allowed and one byte more is not. Shrinking the file removes a zero byte
// from its tail, and since the chunk sizes still describe the short take, the long tail of zeros
// adds no samples.
TEST(WavFileReaderFiles, AFileOverTheSizeLimitIsNotRead) {
  ScratchFolder folder;
  const std::string path = folder.Path("huge.wav");
  ScratchFolder::WriteText(path, Wav({}, {{"data", kTake}}));
  // Sparse: the length is over the limit, the disk holds only the header.
  ASSERT_EQ(truncate(path.c_str(), WavFileReader::kMaxFileSize + 1), 0);
  EXPECT_THAT(WavFileReader(pemu::Utf8ToWide(path)).Samples(), IsEmpty());
  ASSERT_EQ(truncate(path.c_str(), WavFileReader::kMaxFileSize), 0);  // at the limit: read
  pemu::DiagCapture quiet;
  EXPECT_THAT(WavFileReader(pemu::Utf8ToWide(path)).Samples(),
              ElementsAre(100, -200, 300, 32767, -32768));
}

}  // namespace
