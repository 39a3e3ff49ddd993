// Whole takes through the recorder: a spoken sentence with a lead of silence,
// recorded from the virtual microphone at eight times real time, and once
// through ALSA's file plugin.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/KVRecorder.h"
#include "app/lesson/UserPref.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using wavedev::VirtualAudio;

constexpr double kTailSeconds = 2.0;
constexpr double kSpeedUp = 8.0;

// What a take kept and where it lies in the microphone's sound.
struct Kept {
  std::vector<short> samples;
  long offset = -1;  // -1: not a slice of the input
};

class RecordedTake : public rectest::LessonAudioTest {
 protected:
  // The spoken fixture, and levels as a calibration would find them.
  rectest::SpokenTake Fixture(double leadSeconds) {
    rectest::SpokenTake take = rectest::Speak(scratch_.path(), leadSeconds, kTailSeconds);
    signal_ = rectest::FrameLevel(take.mixed, 95);
    noise_ = rectest::FrameLevel(take.mixed, 15);
    EXPECT_GE(signal_, 20 * noise_);
    return take;
  }

  // Records one take, which must end by itself, and hands it over (which
  // recalibrates).
  Kept Record(const std::vector<short>& input) {
    WriteLevels(signal_, noise_);
    KVRecorder recorder;
    return RecordOn(recorder, input);
  }
  Kept RecordOn(KVRecorder& recorder, const std::vector<short>& input) {
    Kept kept;
    EXPECT_TRUE(recorder.StartAutoRecord(12, 600));
    EXPECT_EQ(recorder.GetState(), kAutoRecordRecording);
    if (!rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; })) {
      ADD_FAILURE() << "the take did not end by itself";
      return kept;
    }
    auto take = recorder.TakeOver();
    kept.samples.assign(recorder.Samples(), recorder.Samples() + recorder.SampleCount());
    EXPECT_EQ(rectest::LoadWav(CacheFolder() + "origStudent.wav"), kept.samples);
    for (size_t at = 0; !kept.samples.empty() && at + kept.samples.size() <= input.size(); ++at) {
      if (std::memcmp(&input[at], kept.samples.data(), 2 * kept.samples.size()) == 0) {
        kept.offset = static_cast<long>(at);
        break;
      }
    }
    recorder.NormalizeGain(recorder.Samples(), recorder.SampleCount());
    recorder.SaveUtterance(3);
    EXPECT_EQ(rectest::LoadWav(CacheFolder() + "KivoAutoRecord3.wav"),
              std::vector<short>(recorder.Samples(), recorder.Samples() + recorder.SampleCount()));
    return kept;
  }

  static void CheckSlice(const Kept& kept, const rectest::SpokenTake& take, bool fromFirstSample) {
    ASSERT_GE(kept.offset, 0) << "the kept samples are not a slice of the input";
    const double rate = rectest::kRate;
    if (fromFirstSample) {
      EXPECT_EQ(kept.offset, 0);
    } else {
      EXPECT_LE(kept.offset, static_cast<long>(take.onset));
      EXPECT_GE(kept.offset, static_cast<long>(take.onset - 0.2 * rate));
    }
    const double after = (kept.offset + static_cast<double>(kept.samples.size()) - 1 - take.end) / rate;
    EXPECT_GE(after, 0.6);
    EXPECT_LE(after, 0.9);
  }

  double signal_ = 0, noise_ = 0;
};

class RecordedTakeWithLead : public RecordedTake, public testing::WithParamInterface<double> {};

TEST_P(RecordedTakeWithLead, KeepsTheSpokenSentence) {
  const double lead = GetParam();
  const rectest::SpokenTake take = Fixture(lead);
  ASSERT_GT(take.end - take.onset, 2 * rectest::kRate);
  VirtualAudio::CaptureSource source;
  source.samples = take.mixed;
  source.pacing = VirtualAudio::Pacing::kFast;
  source.speedUp = kSpeedUp;
  VirtualAudio::SetCapture(source);
  CheckSlice(Record(take.mixed), take, lead < 0.1);
}

INSTANTIATE_TEST_SUITE_P(Leads, RecordedTakeWithLead,
                         testing::Values(0.05, 1.90, 1.91, 1.92, 1.93, 1.94, 1.95, 1.96, 1.97, 1.98, 1.99,
                                         2.00, 2.01, 2.02, 2.03, 2.04, 2.05),
                         [](const testing::TestParamInfo<double>& info) {
                           return "Lead" + std::to_string(static_cast<int>(info.param * 100 + 0.5)) + "cs";
                         });

// ALSA's file plugin hands the capture file over at once, then zeros; the
// fixture's tail keeps the end of the take inside the file.
TEST_F(RecordedTake, AlsaKeepsWhatTheVirtualMicrophoneKept) {
  const rectest::SpokenTake take = Fixture(1.92);
  VirtualAudio::CaptureSource source;
  source.samples = take.mixed;
  source.pacing = VirtualAudio::Pacing::kFast;
  source.speedUp = kSpeedUp;
  VirtualAudio::SetCapture(source);
  const Kept virtualRun = Record(take.mixed);
  CheckSlice(virtualRun, take, false);

  const std::string capture = scratch_.Path("capture.raw");
  std::FILE* file = std::fopen(capture.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(take.mixed.data(), 2, take.mixed.size(), file);
  std::fclose(file);
  env_.Set("ALSA_CONFIG_PATH", std::string(PEMU_SOURCE_DIR) + "/tests/audio/asound.conf");
  env_.Set("PEMU_ALSA_CAPTURE_FILE", capture);
  env_.Set("PEMU_ALSA_PLAYBACK_FILE", scratch_.Path("playback.raw"));
  wavedev::SetBackend(wavedev::Backend::kAlsa);
  const Kept alsaRun = Record(take.mixed);
  EXPECT_EQ(alsaRun.samples, virtualRun.samples);
  EXPECT_EQ(alsaRun.offset, virtualRun.offset);
}

// A take of silence (a muted microphone) stopped by the page: the takes
// after it, on the same recorder and after a restart, still find the speech
// and its end.
TEST_F(RecordedTake, ASilentTakeKeepsTheCalibrationOfTheNextTakes) {
  const rectest::SpokenTake take = Fixture(1.92);
  WriteLevels(signal_, noise_);
  KVRecorder recorder;
  VirtualAudio::SetCapture({.samples = {}, .pacing = VirtualAudio::Pacing::kFast, .speedUp = kSpeedUp});
  ASSERT_TRUE(recorder.StartAutoRecord(12, 600));
  ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.Detection().GetWindowCount() > 500; }));
  {
    auto taken = recorder.TakeOver();
    EXPECT_EQ(recorder.SampleCount(), 0);
  }
  EXPECT_NEAR(ReadUserPref(kUserPrefFileName, 1), signal_, 1e-3);  // the room's levels stay
  EXPECT_NEAR(ReadUserPref(kUserPrefFileName, 2), noise_, 1e-3);
  const auto speak = [&](KVRecorder& on) {
    VirtualAudio::SetCapture({.samples = take.mixed, .pacing = VirtualAudio::Pacing::kFast, .speedUp = kSpeedUp});
    return RecordOn(on, take.mixed);
  };
  CheckSlice(speak(recorder), take, false);
  KVRecorder restarted;
  CheckSlice(speak(restarted), take, false);
}

// Without speech the take ends after 1002 windows, in one pass.
TEST_F(RecordedTake, SilenceEndsTheTakeInOnePass) {
  pemu::speech::ScriptedRecognizerFactory factory;
  pemu::speech::ScopedRecognizerFactory installed(factory.Factory());
  WriteLevels();
  std::vector<short> faint(12 * rectest::kRate);
  for (size_t i = 0; i < faint.size(); ++i) faint[i] = static_cast<short>(i % 5) - 2;
  VirtualAudio::CaptureSource source;
  source.samples = faint;
  source.pacing = VirtualAudio::Pacing::kFast;
  source.speedUp = kSpeedUp;
  VirtualAudio::SetCapture(source);

  KVRecorder recorder;
  recorder.Detection().PrepareSpeechToText(CRTEndPointDetection::kEnglish, L"");
  ASSERT_TRUE(recorder.StartAutoRecord(12, 600));
  ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; }));
  EXPECT_EQ(recorder.Detection().GetWindowCount(), 1002u);
  EXPECT_TRUE(recorder.Detection().IsTextReady());
  ASSERT_EQ(factory.Created().size(), 1u);
  const auto recognizer = factory.Created()[0];
  const size_t bytes = 1002 * 440 + 44100;  // one pass: one second of silence at its end
  ASSERT_TRUE(recognizer->WaitForBytes(bytes, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recognizer->Received().size(), bytes);
  EXPECT_TRUE(boxes_->texts().empty());
}

}  // namespace
