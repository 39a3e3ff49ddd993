// The end-pointing pass against a stop from another thread: the stop's
// recalibration judges the take on every window the pass still reads.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/RTEndPointDetection.h"
#include "app/lesson/UserPref.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

class EndPointDetectionConcurrency : public rectest::LessonAudioTest {};

void AddBuffer(CGuardedBufferVector& queue, const std::vector<short>& samples) {
  auto* buffer = new CWaveBuffer;
  buffer->CopyBuffer(reinterpret_cast<const BYTE*>(samples.data()), static_cast<DWORD>(2 * samples.size()));
  queue.AddTail(buffer);
}

// The take is stopped while the pass waits for the rest of a window whose
// frame holds only zeros so far, after five frames of sound, too short to be
// heard. When the rest brings the sixth, the take calibrates; when it brings
// zeros, the calibration and the file stay as the take found them.
TEST_F(EndPointDetectionConcurrency, AStopWhileThePassAwaitsItsFirstSound) {
  // 92 whole windows, the frames of windows 87 to 91 sound; window 92's
  // frame, samples 20240 to 20459, lacks its last 60.
  constexpr size_t kStep = 220;
  constexpr size_t kFirst = 20400;
  constexpr size_t kWaiting = 92;
  static_assert(TakeSound::kMinSoundFrames == 6);
  std::vector<short> first(kFirst, 0);
  std::fill(first.begin() + (kWaiting - 5) * kStep, first.begin() + kWaiting * kStep, 3000);
  const std::string loud = R"({"AutoRecBgNoiseLevel":60.0,"AutoRecSignalLevel":5750.0,"PreScaleNormalize":2.0869565})";
  const struct {
    const char* what;
    short rest;
    bool calibrates;
  } cases[] = {{"the rest is speech", 3000, true}, {"the rest is zeros", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUserPrefText(loud);
    CGuardedBufferVector queue;  // open: the recording goes on
    queue.ResetRecyleCounters();
    CRTEndPointDetection detection;
    ASSERT_EQ(detection.InitDetection(&queue, 1), 0);
    AddBuffer(queue, first);
    std::thread pass([&] {
      CGuardedBufferVectorIterator begin, end;
      if (detection.TakeNewReader()) detection.DetectEndPoints(begin, end);
    });
    const bool waiting = rectest::WaitUntil(
        [&] { return detection.GetWindowCount() == kWaiting && queue.WaitingReaders() > 0; });
    EXPECT_TRUE(waiting);
    // The stop sequence: the flag, then the recalibration, then the device's
    // last buffer.
    detection.Stop();
    detection.RecalibrateLevels();
    AddBuffer(queue, std::vector<short>(rectest::kBufferSamples, c.rest));
    queue.SetNoMoreBufferToAdd(true);
    pass.join();
    EXPECT_EQ(detection.GetWindowCount(), kWaiting + 1);
    const CRTEndPointDetection::Levels levels = detection.GetLevels();
    if (c.calibrates) {
      EXPECT_NE(UserPrefText(), loud);
      EXPECT_EQ(ReadUserPref(kUserPrefFileName, 1), static_cast<float>(levels.signal));
      EXPECT_NE(levels.signal, 5750.0);
    } else {
      EXPECT_EQ(UserPrefText(), loud);
      EXPECT_EQ(levels.signal, 5750.0);
      EXPECT_EQ(detection.Analyzer().frameCount, 0);
    }
  }
}

}  // namespace
