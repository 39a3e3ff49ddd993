#include "audio/WaveIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "audio/GuardedBufferVectorIterator.h"
#include "audio/device/VirtualAudio.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;
using wavedev::VirtualAudio;

constexpr UINT kBytes = 4096;  // 2048 samples, as the lesson recorder asks
constexpr size_t kPer = kBytes / 2;

class WaveInConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    wavedev::SetBackend(wavedev::Backend::kVirtual);
    VirtualAudio::Reset();
  }
  void TearDown() override { wavedev::ClearBackendSetting(); }

  static void Source(std::vector<short> samples, VirtualAudio::Pacing pacing, double speedUp = 50.0,
                     size_t loseAfter = SIZE_MAX) {
    VirtualAudio::CaptureSource source;
    source.samples = std::move(samples);
    source.pacing = pacing;
    source.speedUp = speedUp;
    source.loseAfter = loseAfter;
    VirtualAudio::SetCapture(std::move(source));
  }

  // Reads up to n samples from a new reader of the recorder's queue, on
  // another thread; the future answers what was read before the reader ran
  // out.
  static std::future<std::vector<short>> ReadAsync(CWaveIn& in, size_t n) {
    return std::async(std::launch::async, [&in, n] {
      std::unique_ptr<CGuardedBufferVectorIterator> it(in.m_BufferVector.GetIterator());
      std::vector<short> read;
      short s;
      while (read.size() < n && it->GetNextData(s)) read.push_back(s);
      return read;
    });
  }
};

TEST_F(WaveInConcurrency, RecordBeforeOpenFailsAndLeavesQueueComplete) {
  CWaveIn in;
  EXPECT_TRUE(in.Stop());
  EXPECT_FALSE(in.Record(kBytes));
  EXPECT_TRUE(in.m_BufferVector.NoMoreBufferToAdd());
  EXPECT_EQ(in.m_BufferVector.GetNumBuffers(), 0u);
  EXPECT_TRUE(in.Close());
}

TEST_F(WaveInConcurrency, OpenOfRefusedDeviceGivesMinusThree) {
  VirtualAudio::RefuseOpen(true, false);
  CWaveIn in;
  EXPECT_EQ(in.Open(), -3);
  EXPECT_FALSE(in.Record(kBytes));
  VirtualAudio::RefuseOpen(false, false);
  EXPECT_EQ(in.Open(), 0);
  EXPECT_EQ(in.Open(), 0);
}

TEST_F(WaveInConcurrency, WholeChunksAreQueuedAndThePartialOneDropped) {
  Source(audiotest::Ramp(10 * kPer), VirtualAudio::Pacing::kStep);
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  EXPECT_FALSE(in.m_BufferVector.NoMoreBufferToAdd());
  auto read = ReadAsync(in, 3 * kPer);
  VirtualAudio::Step(3 * kPer + 100);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), audiotest::Ramp(3 * kPer));
  ASSERT_TRUE(in.Stop());

  CGuardedBufferVector& queue = in.m_BufferVector;
  EXPECT_TRUE(queue.NoMoreBufferToAdd());
  ASSERT_EQ(queue.GetNumBuffers(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(queue.GetAt(k)->GetBytesCount(), kBytes);
  CGuardedBufferVectorIterator it(&queue);
  ASSERT_TRUE(it.SetToLast());
  EXPECT_DOUBLE_EQ(it.GetTimeStamp(), (2.0 * kPer + kPer - 1) / 22050);
}

TEST_F(WaveInConcurrency, StopWakesAWaitingReader) {
  Source({}, VirtualAudio::Pacing::kStep);
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  auto read = ReadAsync(in, 1);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(in.Stop());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read.get().empty());
  // After the stop a reader at the end learns it at once.
  std::unique_ptr<CGuardedBufferVectorIterator> it(in.m_BufferVector.GetIterator());
  EXPECT_FALSE(it->Valid());
}

TEST_F(WaveInConcurrency, RestartEmptiesQueueAndWakesReadersOfTheOldTake) {
  Source(audiotest::Ramp(100 * kPer), VirtualAudio::Pacing::kStep);
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  VirtualAudio::Step(2 * kPer);
  // The reader holds the recorder's mutex for its pass, as the lesson
  // recorder does, and wants more than the take will give; the new take must
  // wake it and wait for it before emptying the queue.
  std::promise<void> locked;
  auto pass = std::async(std::launch::async, [&] {
    std::lock_guard lock(in.m_Mutex);
    std::unique_ptr<CGuardedBufferVectorIterator> it(in.m_BufferVector.GetIterator());
    std::vector<short> read;
    short s;
    while (read.size() < 2 * kPer && it->GetNextData(s)) read.push_back(s);
    locked.set_value();  // all of the take is read; now it waits for more
    while (it->GetNextData(s)) read.push_back(s);
    return read;
  });
  locked.get_future().wait();
  ASSERT_TRUE(in.Record(kBytes));
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pass.get(), audiotest::Ramp(2 * kPer));

  auto second = ReadAsync(in, kPer);
  VirtualAudio::Step(2 * kPer + kPer);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), audiotest::Ramp(kPer, 2 * kPer));  // the new take starts at buffer 0
  EXPECT_TRUE(in.Stop());
}

TEST_F(WaveInConcurrency, LostDeviceEndsTheTakeWithoutAHang) {
  Source(audiotest::Ramp(10 * kPer), VirtualAudio::Pacing::kFast, 50.0, 2 * kPer + 10);
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  auto read = ReadAsync(in, 10 * kPer);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "reader still waiting for a lost device";
  EXPECT_EQ(read.get(), audiotest::Ramp(2 * kPer));
  EXPECT_TRUE(in.m_BufferVector.NoMoreBufferToAdd());
  EXPECT_FALSE(in.Record(kBytes));  // the device is gone

  // Once it is back, opening the recorder again brings it back to use.
  Source(audiotest::Ramp(kPer, 5), VirtualAudio::Pacing::kFast);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  auto again = ReadAsync(in, kPer);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get(), audiotest::Ramp(kPer, 5));
  EXPECT_TRUE(in.Close());
}

TEST_F(WaveInConcurrency, LosingTheDeviceWhileStalledWakesTheReader) {
  Source({}, VirtualAudio::Pacing::kFast);
  VirtualAudio::SetStalled(true);
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  auto read = ReadAsync(in, 1);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  VirtualAudio::LoseCapture();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read.get().empty());
}

TEST_F(WaveInConcurrency, RecordsAWavFileFedToTheMicrophone) {
  ScratchFolder dir;
  const std::filesystem::path path = dir.Path("speech.wav");
  const std::vector<short> sound = testsound::Samples({.hz = 220}, 5 * kPer);
  audiotest::MakeWave(sound).Save(path.wstring());
  ASSERT_TRUE(VirtualAudio::SetCaptureFromWav(path.wstring(), VirtualAudio::Pacing::kFast, 50.0));
  CWaveIn in;
  ASSERT_EQ(in.Open(), 0);
  ASSERT_TRUE(in.Record(kBytes));
  auto read = ReadAsync(in, sound.size());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), sound);
}

TEST_F(WaveInConcurrency, DestroyingARecordingRecorderEndsItsThread) {
  Source({}, VirtualAudio::Pacing::kFast);
  auto in = std::make_unique<CWaveIn>();
  ASSERT_EQ(in->Open(), 0);
  ASSERT_TRUE(in->Record(kBytes));
  std::this_thread::sleep_for(20ms);
  // Destruction joins the polling thread; ASan and TSan watch the members.
  EXPECT_TRUE(audiotest::FinishesWithin(10s, [in = std::move(in)]() mutable { in.reset(); }));
}

// After a loss, one thread opens the device anew while another stops the
// recorder: both look at the device under the recorder's own mutex.
TEST_F(WaveInConcurrency, ReopenAfterALossWhileAnotherThreadStops) {
  CWaveIn in;
  for (int i = 0; i < 30; ++i) {
    Source(audiotest::Ramp(4 * kPer), VirtualAudio::Pacing::kFast, 50.0, 0);
    ASSERT_EQ(in.Open(), 0);
    ASSERT_TRUE(in.Record(kBytes));
    // The device is gone at its first read: the queue completes.
    ASSERT_TRUE(audiotest::FinishesWithin(10s, [&] {
      while (!in.m_BufferVector.NoMoreBufferToAdd()) std::this_thread::sleep_for(1ms);
    }));
    std::thread stopper([&] { in.Stop(); });
    EXPECT_EQ(in.Open(), 0);
    stopper.join();
  }
}

}  // namespace
