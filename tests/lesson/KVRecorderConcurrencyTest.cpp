// The recorder's threads: starts, stops and hand-overs from the command
// threads against the record thread, polls against a lost device, and
// recorders of several command channels sharing the preference file.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/KVRecorder.h"
#include "app/lesson/UserPref.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using namespace std::chrono_literals;
using wavedev::VirtualAudio;
using testsound::Append;
using testsound::Silence;
using testsound::Square;

class KVRecorderConcurrency : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteLevels();
  }
  static void Source(std::vector<short> samples, VirtualAudio::Pacing pacing, size_t loseAfter = SIZE_MAX) {
    VirtualAudio::CaptureSource source;
    source.samples = std::move(samples);
    source.pacing = pacing;
    source.speedUp = 8.0;
    source.loseAfter = loseAfter;
    VirtualAudio::SetCapture(std::move(source));
  }
  static std::vector<short> Utterance() {
    std::vector<short> s;
    Append(s, Silence(40 * 220));
    Append(s, Square(8000), 100 * 220);
    Append(s, Silence(200 * 220));
    return s;
  }
};

// A hand-over right after a start gets the new take, never the last one.
TEST_F(KVRecorderConcurrency, HandOverRightAfterAStart) {
  KVRecorder recorder;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::vector<short> input = Utterance();
    Source(input, VirtualAudio::Pacing::kStep);
    ASSERT_TRUE(recorder.StartAutoRecord(5, 600));
    VirtualAudio::Step(input.size());
    ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; }));
    {
      auto take = recorder.TakeOver();
      ASSERT_GT(recorder.SampleCount(), 0);
    }
    // The microphone gives nothing more: this take has nothing to keep. The
    // start returns once the record thread holds the take.
    ASSERT_TRUE(recorder.StartAutoRecord(5, 600));
    EXPECT_EQ(recorder.GetState(), kAutoRecordRecording);
    auto take = recorder.TakeOver();
    EXPECT_EQ(recorder.SampleCount(), 0);
  }
}

// The stop-all command comes from the main thread while the command thread
// starts and polls takes.
TEST_F(KVRecorderConcurrency, StopAllFromAnotherThreadOver200Starts) {
  Source(std::vector<short>(60 * rectest::kRate, 0), VirtualAudio::Pacing::kFast);
  KVRecorder recorder;
  std::atomic<bool> done{false};
  std::thread stopAll([&] {
    while (!done) {
      recorder.StopAutoRecord();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(recorder.StartAutoRecord(static_cast<uint32_t>(i % 10), 600));
    // A take that a stop has ended stays stopped: no start half undoes it.
    if (recorder.GetState() == kAutoRecordIdle) {
      EXPECT_TRUE(recorder.Detection().StopRequested()) << i;
    }
    recorder.PollAutoRecordState(nullptr);
  }
  done = true;
  stopAll.join();
  EXPECT_TRUE(FinishesWithin(1s, [&] { auto take = recorder.TakeOver(); }));
  EXPECT_TRUE(recorder.Detection().StopRequested());
  EXPECT_TRUE(rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded ||
                                              recorder.GetState() == kAutoRecordIdle; }, 1s));
  EXPECT_TRUE(boxes_->texts().empty());
}

// The command thread's polls reopen a lost device while the record thread
// stops it at the end of its take.
TEST_F(KVRecorderConcurrency, PollsWhileTheDeviceGoesAway) {
  KVRecorder recorder;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    Source(Utterance(), VirtualAudio::Pacing::kFast, 4096 + 64 * i);
    ASSERT_TRUE(recorder.StartAutoRecord(5, 600));
    ASSERT_TRUE(rectest::WaitUntil([&] {
      recorder.PollAutoRecordState(nullptr);
      return recorder.GetState() == kAutoRecordEnded;
    }, 5s));
  }
  EXPECT_TRUE(boxes_->texts().empty());
}

// A stop from another thread recalibrates while the disk holds the
// preference file's write: the command thread's polls are answered meanwhile.
TEST_F(KVRecorderConcurrency, PollsAreAnsweredWhileTheCalibrationIsWritten) {
  std::vector<short> input;
  Append(input, Square(30), 2 * rectest::kRate);  // a quiet room
  Append(input, Square(3000), 60 * rectest::kRate);
  Source(input, VirtualAudio::Pacing::kFast);
  KVRecorder recorder;
  ASSERT_TRUE(recorder.StartAutoRecord(5, 600));
  ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.Detection().GetWindowCount() > 300; }));

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  const UserPrefWriteHook previous = SetUserPrefWriteHook([&] {
    if (first.exchange(false)) entered.set_value();
    released.wait_for(20s);
  });
  std::thread stopAll([&] { recorder.StopAutoRecord(); });
  const bool held = entered.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(held) << "the calibration was not written";
  for (int i = 0; held && i < 20; ++i) {
    double level = -1;
    EXPECT_TRUE(FinishesWithin(2s, [&] { recorder.PollAutoRecordState(&level); })) << i;
    EXPECT_GE(level, 0.0);
  }
  release.set_value();
  stopAll.join();
  SetUserPrefWriteHook(previous);
  EXPECT_TRUE(FinishesWithin(2s, [&] { auto take = recorder.TakeOver(); }));
  const CRTEndPointDetection::Levels levels = recorder.Detection().GetLevels();
  EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), static_cast<float>(levels.gain));
  EXPECT_EQ(ReadUserPref(kUserPrefFileName, 1), static_cast<float>(levels.signal));
}

// Three command channels' recorders recalibrate at once; every reader of the
// shared file meanwhile finds a whole file.
TEST_F(KVRecorderConcurrency, ThreeRecordersRecalibratingLeaveAParsableFile) {
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      for (int index = 0; index < 3; ++index) {
        if (ReadUserPref(kUserPrefFileName, index) <= 0) ++unreadable;
      }
    }
  });
  std::vector<std::thread> channels;
  for (int channel = 0; channel < 3; ++channel) {
    channels.emplace_back([channel] {
      CRTEndPointDetection detection;
      for (int i = 0; i < 30; ++i) {
        FrameLevelAnalyzer& analyzer = detection.Analyzer();
        analyzer.histogram[10 + channel] += 850;
        analyzer.histogram[150 + channel] += 150;
        analyzer.frameCount += 1000;
        detection.RecalibrateLevels();
      }
    });
  }
  for (auto& channel : channels) channel.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  const float signal = ReadUserPref(kUserPrefFileName, 1);
  EXPECT_TRUE(signal == 4950 || signal == 5050 || signal == 5150) << signal;
  EXPECT_EQ(ScratchFolder::Names(CacheFolder()), std::vector<std::string>{"userpref.json"});
}

}  // namespace
