// The real ALSA path, with a configuration whose default PCM reads and writes
// files (asound.conf beside this file), and one without a sound card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "audio/GuardedBufferVectorIterator.h"
#include "audio/WaveIn.h"
#include "audio/WaveOut.h"
#include "audio/device/AudioBackend.h"
#include "audio/device/VirtualAudio.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

const std::string kConfigDir = PEMU_SOURCE_DIR "/tests/audio/";

// The backend choice and the environment variables hold for the whole process, so SetUp selects
// them before a test opens a device. A new fixture, and with it a new m_dir, is built for each
// test.
class AlsaDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    wavedev::SetBackend(wavedev::Backend::kAlsa);
    Configure("asound.conf");
    setenv("PEMU_ALSA_CAPTURE_FILE", m_dir.Path("capture.raw").c_str(), 1);
    setenv("PEMU_ALSA_PLAYBACK_FILE", m_dir.Path("playback.raw").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ALSA_CONFIG_PATH");
    wavedev::ClearBackendSetting();
  }
  // The final 1 lets a later call replace the path, which is how a test moves from the
  // configuration of SetUp to another. setenv copies the string, so the temporary may die with the
  // statement.
  static void Configure(const std::string& file) { setenv("ALSA_CONFIG_PATH", (kConfigDir + file).c_str(), 1); }

  // The samples' bytes in the machine's own order, two a sample, for comparison with raw files. An
  // empty vector gives no bytes.
  static std::vector<uint8_t> Bytes(const std::vector<short>& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return {p, p + 2 * s.size()};
  }

  ScratchFolder m_dir;
};

TEST_F(AlsaDevice, RecorderReadsTheCaptureFile) {
  constexpr size_t kPer = 2048;
  // 3 * 2048 = 6144 samples, or 12288 bytes. The file is filled before Open, so the data is there
  // when recording starts.
  const std::vector<short> fixture = testsound::Samples({.hz = 220}, 3 * kPer);
  audiotest::WriteFile(m_dir.Path("capture.raw"), Bytes(fixture));
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(2 * kPer));
  std::vector<short> read;
  {
    // The queue is still open while recording runs, so the loop tests the size first and makes no
    // read beyond the fixture, which could wait. The iterator is destroyed before Stop and Close.
    std::unique_ptr<CGuardedBufferVectorIterator> it(in.m_BufferVector.GetIterator());
    short s;
    while (read.size() < fixture.size() && it->GetNextData(s)) read.push_back(s);
  }
  EXPECT_TRUE(in.Stop());
  EXPECT_EQ(read, fixture);
  EXPECT_TRUE(in.Close());
}

TEST_F(AlsaDevice, PlayerWritesThePlaybackFile) {
  const std::vector<short> sound = testsound::Samples({.hz = 440}, 5000);
  {
    CWaveOut out;
    ASSERT_EQ(out.Open(), 0);
    // The range is half open: samples 1000 to 3999 are played, 3000 samples or 6000 bytes in the
    // file. The scope around out closes the device before the file is read.
    ASSERT_TRUE(out.Play(audiotest::MakeWave(sound), 1000, 4000));
    // The null device takes the sound as fast as the player hands it over
    // (two polls); the file plugin writes what it holds when it closes.
    std::this_thread::sleep_for(300ms);
  }
  const std::vector<short> expected(sound.begin() + 1000, sound.begin() + 4000);
  EXPECT_EQ(audiotest::ReadFile(m_dir.Path("playback.raw")), Bytes(expected));
}

TEST_F(AlsaDevice, NoSoundCardMeansMinusThree) {
  Configure("nocard.conf");
  CWaveIn in;
  CWaveOut out;
  // Both objects stay in use after the failed Open: recording, playing and the volume calls must
  // then report false.
  EXPECT_EQ(in.Open(), -3);
  EXPECT_EQ(out.Open(), -3);
  EXPECT_FALSE(in.Record(4096));
  EXPECT_FALSE(out.Play(audiotest::MakeWave(audiotest::Ramp(10)), 0, 10));
  long value = 0, max = 0;
  EXPECT_FALSE(wavedev::GetCaptureVolume(value, max));
  EXPECT_FALSE(wavedev::SetCaptureVolume(10));
}

TEST(AudioBackend, SettingOverridesTheEnvironment) {
  wavedev::ClearBackendSetting();
  unsetenv("PEMU_AUDIO_BACKEND");
  EXPECT_EQ(wavedev::GetBackend(), wavedev::Backend::kAlsa);
  setenv("PEMU_AUDIO_BACKEND", "virtual", 1);
  EXPECT_EQ(wavedev::GetBackend(), wavedev::Backend::kVirtual);
  // Precedence is traced step by step: with neither setting nor variable the answer is kAlsa, the
  // variable alone gives kVirtual, and an explicit setting wins although the variable still says
  // virtual.
  wavedev::SetBackend(wavedev::Backend::kAlsa);
  EXPECT_EQ(wavedev::GetBackend(), wavedev::Backend::kAlsa);
  wavedev::ClearBackendSetting();
  unsetenv("PEMU_AUDIO_BACKEND");
}

TEST(AudioBackend, VirtualCaptureVolumeIsKeptInRange) {
  wavedev::SetBackend(wavedev::Backend::kVirtual);
  wavedev::VirtualAudio::Reset();
  long value = 0, max = 0;
  ASSERT_TRUE(wavedev::GetCaptureVolume(value, max));
  EXPECT_EQ(max, 100);
  // A volume above the maximum is accepted and clamped, so 140 reads back as 100.
  EXPECT_TRUE(wavedev::SetCaptureVolume(140));
  ASSERT_TRUE(wavedev::GetCaptureVolume(value, max));
  EXPECT_EQ(value, 100);
  // With the control switched off, reading the volume fails instead of giving an old value.
  wavedev::VirtualAudio::SetCaptureVolumeControl(false, 0, 0);
  EXPECT_FALSE(wavedev::GetCaptureVolume(value, max));
  wavedev::ClearBackendSetting();
}

}  // namespace
