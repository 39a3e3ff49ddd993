// MP3 decoding and encoding against the real codecs' command-line programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/SampleRate.h"
#include "platform/zwv5/Mp3Decoder.h"
#include "platform/zwv5/WavFile.h"
#include "platform/zwv5/ZWV5.h"
#include "tests/zwv5/Workspace.h"

namespace {

// The rate in the expected sample counts and in ToneFrequency, where it turns a number of samples
// into seconds. The conversion test also makes its input tones at this rate.
constexpr int kRate = pemu::kSampleRate;
constexpr int kSeconds = 2;
constexpr int kToneHz = 440;
// LAME pads the end to whole frames; mpg123 trims what the LAME tag lets it.
constexpr long kPaddingAllowance = 2 * 1152;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// A failed open gives a null File, on which unique_ptr does not call fclose. LoadFromMP3File
// answers a null stream with ZWV_ERR_READ, so a missing file shows up as a failed check.
File Open(const std::string& path) { return File(std::fopen(path.c_str(), "rb"), &std::fclose); }

// Tone frequency from the zero crossings of the middle of the signal, which
// shows that the rate conversion kept the time scale.
double ToneFrequency(const short* samples, long count) {
  // The first and last fifth are left out, since the codec's delay and padding and the abrupt
  // start and end of the tone fall there.
  const long first = count / 5, last = count - count / 5;
  long crossings = 0;
  // A zero sample counts as positive, so a signal passing through exactly zero gives one crossing
  // and not two.
  for (long i = first + 1; i < last; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  // A sine crosses zero twice per cycle. Two seconds of 440 Hz leave a middle of 1.2 s with about
  // 1056 crossings, and 1056 / 2 / 1.2 = 440. With no samples the result is NaN, which EXPECT_NEAR
  // reports as a failure.
  return crossings / 2.0 / (static_cast<double>(last - first) / kRate);
}

class Mp3 : public ::testing::Test {
 protected:
  // A two-second 440 Hz tone as a 16-bit WAV file.
  std::string MakeTone(int rate, int channels) {
    const std::string name =
        "tone" + std::to_string(rate) + "x" + std::to_string(channels) + ".wav";
    // EXPECT, because ASSERT works only in functions returning void: a failed sox is reported here
    // and the caller still gets the name.
    EXPECT_EQ(ws_.Run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                      " -b 16 " + name + " synth " + std::to_string(kSeconds) + " sine " +
                      std::to_string(kToneHz) + " vol 0.5"),
              0)
        << ws_.Output();
    // The bare name suits the commands of ws_.Run; the library functions need ws_.Path(name).
    return name;
  }
  Workspace ws_;
};

TEST_F(Mp3, FilesFromTheLameProgramLoadAs22050HzMono) {
  // Rates above, at and below 22050 Hz, so that the loader has to convert down, not at all and up;
  // the stereo cases must also come out as one channel.
  const struct { int rate, channels; } cases[] = {{44100, 2}, {22050, 1}, {16000, 1}, {48000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    const std::string wav = MakeTone(c.rate, c.channels);
    ASSERT_EQ(ws_.Run("lame --quiet " + wav + " tone.mp3"), 0) << ws_.Output();
    File file = Open(ws_.Path("tone.mp3"));
    ZWVFile record;
    ASSERT_EQ(record.LoadFromMP3File(file.get()), ZWV_OK);
    EXPECT_EQ(record.GetOriginalAudioType(), ZWVFile::AudioMp3);
    const long count = record.GetNumOfSamples();
    EXPECT_GE(count, kSeconds * kRate - 64);
    EXPECT_LE(count, kSeconds * kRate + kPaddingAllowance);
    // The 2% allow 431.2 to 448.8 Hz. Samples left at 44100 Hz but counted as 22050 Hz would
    // measure about 220 Hz.
    EXPECT_NEAR(ToneFrequency(record.GetSamples(), count), kToneHz, kToneHz * 0.02);
  }
}

TEST_F(Mp3, WhatIsNotMp3IsAnError) {
  ws_.WriteBytes(ws_.Path("empty.mp3"), {});
  ws_.WriteBytes(ws_.Path("text.mp3"), std::vector<unsigned char>(4000, 'x'));
  for (const char* name : {"empty.mp3", "text.mp3"}) {
    File file = Open(ws_.Path(name));
    ZWVFile record;
    EXPECT_EQ(record.LoadFromMP3File(file.get()), ZWV_ERR_MP3_DECODE) << name;
    EXPECT_EQ(record.GetSamples(), nullptr);
  }
  ZWVFile record;
  // A null stream is a read error, distinct from the decode error for content that is not MP3.
  EXPECT_EQ(record.LoadFromMP3File(nullptr), ZWV_ERR_READ);
}

TEST_F(Mp3, DecodingStopsAtTheLengthLimit) {
  ASSERT_EQ(ws_.Run("lame --quiet " + MakeTone(22050, 1) + " tone.mp3"), 0);
  File file = Open(ws_.Path("tone.mp3"));
  std::vector<int16_t> samples;
  zwv5::Mp3DecodeOptions options;
  options.maxSeconds = 1;
  // The tone lasts two seconds against a limit of one: the decoder must refuse it and hand back no
  // samples, not the first second.
  EXPECT_EQ(zwv5::DecodeMp3(file.get(), options, samples), ZWV_ERR_TOO_LARGE);
  EXPECT_TRUE(samples.empty());
}

TEST_F(Mp3, ConvertedFilesDecodeWithTheMpg123Program) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string wav = MakeTone(kRate, channels);
    ASSERT_EQ(ConvertWavToMP3(ws_.Path(wav).c_str(), ws_.Path("take.mp3").c_str()), 0);
    ASSERT_EQ(ws_.Run("mpg123 -q -w decoded.wav take.mp3"), 0) << ws_.Output();
    zwv5::WavAudio decoded;
    ASSERT_EQ(zwv5::ReadWavFile(ws_.Path("decoded.wav").c_str(), decoded), zwv5::WAV_OK);
    EXPECT_EQ(decoded.sampleRate, kRate);
    // The samples of all channels are interleaved, so a stereo file holds twice as many samples as
    // frames.
    const long frames = static_cast<long>(decoded.samples.size()) / decoded.channels;
    EXPECT_GE(frames, kSeconds * kRate - 64);
    EXPECT_LE(frames, kSeconds * kRate + kPaddingAllowance);

    File file = Open(ws_.Path("take.mp3"));
    ZWVFile record;
    ASSERT_EQ(record.LoadFromMP3File(file.get()), ZWV_OK);
    EXPECT_NEAR(ToneFrequency(record.GetSamples(), record.GetNumOfSamples()), kToneHz,
                kToneHz * 0.02);
  }
}

TEST_F(Mp3, ConversionFailuresAreNegativeAndLeaveNoFile) {
  ws_.WriteBytes(ws_.Path("text.wav"), std::vector<unsigned char>(100, 'x'));
  ASSERT_EQ(ws_.Run("sox -n -r 22050 -c 1 -b 8 eight.wav synth 0.2 sine 440"), 0);
  const std::string tone = ws_.Path(MakeTone(kRate, 1));
  // Each stage has its own code: -1 for a WAV that cannot be opened, -2 for one that is no WAV or
  // has 8-bit samples, -4 for an output that cannot be created.
  const struct {
    std::string wav, mp3;
    int expected;
  } cases[] = {
      {ws_.Path("missing.wav"), ws_.Path("out.mp3"), -1},
      {ws_.Path("text.wav"), ws_.Path("out.mp3"), -2},
      {ws_.Path("eight.wav"), ws_.Path("out.mp3"), -2},
      {tone, ws_.Path("no-such-folder/out.mp3"), -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wav + " -> " + c.mp3);
    EXPECT_EQ(ConvertWavToMP3(c.wav.c_str(), c.mp3.c_str()), c.expected);
    EXPECT_FALSE(std::filesystem::exists(c.mp3));
  }
  // For a null path only the sign is fixed, not the code.
  EXPECT_LT(ConvertWavToMP3(nullptr, ws_.Path("out.mp3").c_str()), 0);
}

}  // namespace
