#include "audio/WaveOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "audio/device/VirtualAudio.h"
#include "tests/audio/AudioTestUtil.h"

namespace {

using namespace std::chrono_literals;
using wavedev::VirtualAudio;

class WaveOutConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    wavedev::SetBackend(wavedev::Backend::kVirtual);
    VirtualAudio::Reset();
    VirtualAudio::SetPlaybackPacing(VirtualAudio::Pacing::kFast, 50.0);
  }
  void TearDown() override { wavedev::ClearBackendSetting(); }

  // The loudspeaker's log once `samples` have been heard in all, or after
  // the deadline.
  static std::vector<VirtualAudio::PlayedSound> PlayedAfter(size_t samples, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto played = VirtualAudio::Played();
      size_t heard = 0;
      for (const auto& p : played) heard += p.samples.size();
      if (heard >= samples || std::chrono::steady_clock::now() > until) return played;
      std::this_thread::sleep_for(2ms);
    }
  }

  static std::vector<short> Slice(const std::vector<short>& s, size_t from, size_t to) {
    return {s.begin() + from, s.begin() + to};
  }
};

TEST_F(WaveOutConcurrency, ClosedPlayerRefusesToPlayOrStop) {
  CWaveOut out;
  EXPECT_FALSE(out.Play(audiotest::MakeWave(audiotest::Ramp(100)), 0, 100));
  EXPECT_FALSE(out.Stop());
  EXPECT_TRUE(out.Close());
  VirtualAudio::RefuseOpen(false, true);
  EXPECT_EQ(out.Open(), -3);
}

TEST_F(WaveOutConcurrency, PlaysTheRangeFromItsOwnCopy) {
  const std::vector<short> sound = audiotest::Ramp(11025);
  CWaveOut out;
  ASSERT_EQ(out.Open(), 0);
  {
    auto wave = std::make_unique<CWave>(audiotest::MakeWave(sound));
    ASSERT_TRUE(out.Play(*wave, 1000, 9000));
  }  // the caller's sound is gone while it plays (ASan watches)
  const auto played = PlayedAfter(8000);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].samples, Slice(sound, 1000, 9000));
}

TEST_F(WaveOutConcurrency, EndBeyondTheSoundIsCut) {
  const std::vector<short> sound = audiotest::Ramp(3000);
  CWaveOut out;
  ASSERT_EQ(out.Open(), 0);
  ASSERT_TRUE(out.Play(audiotest::MakeWave(sound), 2000, 1u << 31));
  const auto played = PlayedAfter(1000);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].samples, Slice(sound, 2000, 3000));
}

TEST_F(WaveOutConcurrency, EmptyReversedOrOutsideRangesPlayNothing) {
  const CWave wave = audiotest::MakeWave(audiotest::Ramp(3000));
  CWaveOut out;
  ASSERT_EQ(out.Open(), 0);
  struct Range {
    DWORD first, end;
  };
  for (const Range r : {Range{100, 100}, Range{2000, 1000}, Range{5000, 6000}, Range{0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_TRUE(out.Play(wave, r.first, r.end)) << r.first << ".." << r.end;
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(VirtualAudio::Played().empty());
  // The player is still fit for use.
  ASSERT_TRUE(out.Play(wave, 0, 10));
  EXPECT_EQ(PlayedAfter(10).at(0).samples, audiotest::Ramp(10));
}

TEST_F(WaveOutConcurrency, SecondPlayCutsTheFirst) {
  VirtualAudio::SetPlaybackPacing(VirtualAudio::Pacing::kRealTime);
  const std::vector<short> first = audiotest::Ramp(22050);
  const std::vector<short> second = audiotest::Ramp(2205, 30000);
  CWaveOut out;
  ASSERT_EQ(out.Open(), 0);
  ASSERT_TRUE(out.Play(audiotest::MakeWave(first), 0, 22050));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(out.Play(audiotest::MakeWave(second), 0, 2205));
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto played = VirtualAudio::Played();
  while ((played.size() < 2 || played[1].samples.size() < second.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
    played = VirtualAudio::Played();
  }
  ASSERT_EQ(played.size(), 2u);
  const size_t cut = played[0].samples.size();
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, 22050u / 2);
  EXPECT_EQ(played[0].samples, Slice(first, 0, cut));
  EXPECT_EQ(played[1].samples, second);
  EXPECT_LE(played[0].endSeconds, played[1].startSeconds);
}

TEST_F(WaveOutConcurrency, StopSilencesAtOnceAndPlayWorksAfter) {
  VirtualAudio::SetPlaybackPacing(VirtualAudio::Pacing::kRealTime);
  const std::vector<short> sound = audiotest::Ramp(22050);
  CWaveOut out;
  ASSERT_EQ(out.Open(), 0);
  ASSERT_TRUE(out.Play(audiotest::MakeWave(sound), 0, 22050));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(out.Stop());
  const size_t heard = VirtualAudio::Played().at(0).samples.size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(VirtualAudio::Played().at(0).samples.size(), heard);
  EXPECT_LT(heard, 22050u / 2);

  VirtualAudio::SetPlaybackPacing(VirtualAudio::Pacing::kFast, 50.0);
  ASSERT_TRUE(out.Play(audiotest::MakeWave(sound), 0, 500));
  const auto played = PlayedAfter(heard + 500);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1].samples, Slice(sound, 0, 500));
}

TEST_F(WaveOutConcurrency, AssignmentCopiesTheSoundNotTheDevice) {
  CWaveOut a, b;
  ASSERT_EQ(a.Open(), 0);
  ASSERT_TRUE(a.Play(audiotest::MakeWave(audiotest::Ramp(100)), 0, 100));
  b = a;
  EXPECT_FALSE(b.Stop());  // b has no device of its own
  EXPECT_TRUE(a.Close());
}

TEST_F(WaveOutConcurrency, DestroyingAPlayingPlayerEndsItsThread) {
  VirtualAudio::SetPlaybackPacing(VirtualAudio::Pacing::kRealTime);
  auto out = std::make_unique<CWaveOut>();
  ASSERT_EQ(out->Open(), 0);
  ASSERT_TRUE(out->Play(audiotest::MakeWave(audiotest::Ramp(22050)), 0, 22050));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(audiotest::FinishesWithin(10s, [out = std::move(out)]() mutable { out.reset(); }));
}

}  // namespace
