#include "app/lesson/RTEndPointDetection.h"
#include "app/lesson/UserPref.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"
#include "platform/settings/Settings.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using namespace std::chrono_literals;
using pemu::speech::ResultReason;
using pemu::speech::ScriptedRecognizer;
using pemu::speech::ScriptedRecognizerFactory;
using pemu::speech::ScopedRecognizerFactory;
using testsound::Append;
using testsound::Silence;
using testsound::Square;

constexpr size_t kStep = 220;

// Samples of `windows` whole windows.
size_t WindowSamples(size_t windows) { return windows == 0 ? 0 : kStep * (windows - 1) + 352; }

// The absolute sample a reader stands on; -1 before the first sample.
long SampleIndex(const CGuardedBufferVectorIterator& at) {
  return static_cast<long>(at.GetGlobalIndex() * rectest::kBufferSamples) + at.GetLocalIndex();
}

class DetectEndPointsTest : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteLevels();
  }

  // One pass over a complete queue of samples.
  bool Pass(const std::vector<short>& samples, double maxSeconds = 10.0, int32_t maxPauseMs = 600) {
    queue_ = rectest::MakeQueue(samples);
    detection_ = std::make_unique<CRTEndPointDetection>();
    detection_->SetMaxSeconds(maxSeconds);
    detection_->SetMaxPauseMs(maxPauseMs);
    EXPECT_EQ(detection_->InitDetection(queue_.get(), 1), 0);
    EXPECT_TRUE(detection_->TakeNewReader());
    return detection_->DetectEndPoints(begin_, end_);
  }

  std::unique_ptr<CGuardedBufferVector> queue_;
  std::unique_ptr<CRTEndPointDetection> detection_;
  CGuardedBufferVectorIterator begin_, end_;
};

// Silence, a loud tone and silence again, in windows.
std::vector<short> Utterance(size_t leadWindows, size_t toneWindows = 100, size_t tailWindows = 200) {
  std::vector<short> s;
  Append(s, Silence(leadWindows * kStep));
  Append(s, Square(8000), toneWindows * kStep);
  Append(s, Silence(tailWindows * kStep));
  return s;
}

TEST_F(DetectEndPointsTest, BeginAndEndOfTheUtterance) {
  const struct {
    const char* what;
    size_t lead;
    long begin;  // -1: before the first sample
  } cases[] = {
      {"speech at once: the pass start", 0, -1},
      {"no silence after the tenth window: the pass start", 9, -1},
      // The begin is the 15th-last silent window's start: 14 windows before
      // the last silent one, whose window still overlaps the tone.
      {"after a lead: 15 silent windows before the speech", 40, (40 - 2 - 14) * 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Pass(Utterance(c.lead)));
    EXPECT_EQ(SampleIndex(begin_), c.begin);
    // The end lies in the pause, 600 ms after the tone at most.
    const long toneEnd = static_cast<long>((c.lead + 100) * kStep);
    EXPECT_GE(SampleIndex(end_), toneEnd);
    EXPECT_LE(SampleIndex(end_), toneEnd + 0.7 * rectest::kRate);
    EXPECT_LT(detection_->GetWindowCount(), c.lead + 100 + 200);  // ended by the end-pointer
  }
}

TEST_F(DetectEndPointsTest, LengthLimits) {
  const struct {
    double maxSeconds;
    size_t windows;
  } cases[] = {{2.5, 252}, {10.0, 1002}, {30.0, 3002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxSeconds);
    std::vector<short> tone;
    Append(tone, Square(8000), WindowSamples(c.windows + 50));
    EXPECT_TRUE(Pass(tone, c.maxSeconds));
    EXPECT_EQ(detection_->GetWindowCount(), c.windows);
    EXPECT_TRUE(end_.Valid());  // the start of the last window read
    EXPECT_EQ(SampleIndex(end_), static_cast<long>((c.windows - 1) * kStep));
  }
}

TEST_F(DetectEndPointsTest, QuietAfterLoudEndsThePass) {
  const struct {
    const char* what;
    size_t fairWindow;  // quiet window whose 220 samples are at 5000; 0: none
    size_t windows;
  } cases[] = {
      {"the 201st quiet window", 0, 100 + 201},
      {"a window of 4000 to 7999 restarts the count", 50, 100 + 50 + 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<short> s;
    Append(s, Square(8000), 100 * kStep);
    for (size_t w = 0; w < 400; ++w) Append(s, Square(w == c.fairWindow && w ? 5000 : 3000), kStep);
    // A long maximum pause: the end-pointer alone would not end this.
    EXPECT_TRUE(Pass(s, 10.0, 5000));
    EXPECT_EQ(detection_->GetWindowCount(), c.windows);
  }
}

TEST_F(DetectEndPointsTest, SilenceEndsThePassAfter1002WindowsAndStreamsEveryWindow) {
  ScriptedRecognizerFactory factory;
  ScopedRecognizerFactory installed(factory.Factory());
  std::vector<short> s(WindowSamples(1100));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<short>(i % 7) - 3;  // faint, below every threshold
  WriteUserPrefText(R"({"PreScaleNormalize":2.0,"AutoRecSignalLevel":10000,"AutoRecBgNoiseLevel":100})");
  queue_ = rectest::MakeQueue(s);
  detection_ = std::make_unique<CRTEndPointDetection>();
  detection_->PrepareSpeechToText(CRTEndPointDetection::kEnglish, L"");
  detection_->OnRecognizing({ResultReason::kRecognizingSpeech, "partial"});
  ASSERT_EQ(detection_->InitDetection(queue_.get(), 0), 0);
  ASSERT_TRUE(detection_->TakeNewReader());

  detection_->DetectEndPoints(begin_, end_);
  EXPECT_EQ(detection_->GetWindowCount(), 1002u);
  EXPECT_TRUE(detection_->IsTextReady());
  EXPECT_EQ(detection_->GetSpeechTexts().recognized, L"");
  EXPECT_EQ(detection_->GetSpeechTexts().toGrade, L"");

  // The raw first 220 samples of every window, then one second of silence.
  std::vector<uint8_t> expected(1002 * kStep * 2);
  std::memcpy(expected.data(), s.data(), expected.size());
  expected.resize(expected.size() + 44100, 0);
  ASSERT_EQ(factory.Created().size(), 1u);
  const auto recognizer = factory.Created()[0];
  ASSERT_TRUE(recognizer->WaitForBytes(expected.size(), 10s));
  EXPECT_EQ(recognizer->Received(), expected);
}

TEST_F(DetectEndPointsTest, RecalibrationEverySixSecondsOutsideAnUtterance) {
  const struct {
    const char* what;
    bool tone;
    size_t windows;
    int32_t frameCount;  // halved by a recalibration
  } cases[] = {
      {"601 windows: not yet", false, 601, 601},
      {"602nd window: recalibrated", false, 602, 301},
      {"during an utterance: deferred", true, 700, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<short> s;
    // A quiet room, not digital silence: the calibration of that is kept.
    Append(s, Square(c.tone ? 8000 : 20), WindowSamples(c.windows));
    WriteLevels();
    Pass(s);
    EXPECT_EQ(detection_->GetWindowCount(), c.windows);
    EXPECT_EQ(detection_->Analyzer().frameCount, c.frameCount);
    const bool rewritten = UserPrefText().find("10000") == std::string::npos;
    EXPECT_EQ(rewritten, c.frameCount != static_cast<int32_t>(c.windows));
  }
}

// A take, with the recalibration of its stop, after the calibration of a
// loud speaker: only a silent take (no six frames in a row with two samples
// beyond 8 steps of zero that are not popping frames) leaves the
// calibration, the histogram and the file as it found them, the
// recalibration it passed included. A click or a pop is silence.
TEST_F(DetectEndPointsTest, OnlyASilentTakeLeavesTheCalibration) {
  const size_t kTake = 1100;  // windows: the pass ends after 1002, past a recalibration
  const auto faint = [&](int amplitude) {
    std::vector<short> s(WindowSamples(kTake));
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<short>(static_cast<int>(i % (2 * amplitude + 1)) - amplitude);
    return s;
  };
  const auto zerosWith = [&](size_t at, short sample, size_t count = 1) {
    std::vector<short> s = Silence(WindowSamples(kTake));
    std::fill_n(s.begin() + at, count, sample);
    return s;
  };
  // A quiet room: noise of RMS 6, the same on every run.
  const auto room = [&](size_t count) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<short> s(count);
    for (short& sample : s) sample = static_cast<short>(std::lround(noise(random)));
    return s;
  };
  const auto speechAfterRoom = [&](double amplitude, size_t windows, bool zerosAfter) {
    std::vector<short> s = room(100 * kStep);
    Append(s, Square(amplitude), windows * kStep);
    const size_t rest = WindowSamples(kTake) - s.size();
    Append(s, zerosAfter ? Silence(rest) : room(rest));
    return s;
  };
  const struct {
    const char* what;
    std::vector<short> take;
    bool kept;
  } cases[] = {
      {"zeros", Silence(WindowSamples(kTake)), true},
      {"noise of amplitude 1 to 3", faint(3), true},
      {"samples of 8 at most", faint(8), true},
      {"a click of 9 late in zeros", zerosWith(WindowSamples(900), 9), true},
      {"a click of -9 at once", zerosWith(0, -9), true},
      {"a click of 9 near the start", zerosWith(100, 9), true},
      {"a click of 200 near the start", zerosWith(100, 200), true},
      {"a click of 3000 near the start", zerosWith(100, 3000), true},
      {"a click of -3000 late in zeros", zerosWith(WindowSamples(900), -3000), true},
      // Rare, sudden and loud once the histogram holds 100 frames.
      {"a popping frame in zeros", zerosWith(500 * kStep, 20000, kStep), true},
      {"two samples of 9 in zeros", zerosWith(WindowSamples(900), 9, 2), true},
      {"two clicks of 3000 in one frame", zerosWith(100, 3000, 2), true},
      // Sound of as many frames as a pop, and one frame longer.
      {"five frames of 9 in zeros", zerosWith(900 * kStep, 9, 5 * kStep), true},
      {"six frames of 9 in zeros", zerosWith(900 * kStep, 9, 6 * kStep), false},
      {"a quiet room", room(WindowSamples(kTake)), false},
      {"the speaker 30 dB down in a quiet room", speechAfterRoom(8000 / 31.6, 300, false), false},
      {"half speech, half zeros", speechAfterRoom(8000, 450, true), false},
  };
  const std::string loud = R"({"AutoRecBgNoiseLevel":60.0,"AutoRecSignalLevel":5750.0,"PreScaleNormalize":2.0869565})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUserPrefText(loud);
    pemu::DiagCapture quiet;
    Pass(c.take);
    EXPECT_GT(detection_->GetWindowCount(), 602u);
    detection_->RecalibrateLevels();  // the stop of the take
    const CRTEndPointDetection::Levels levels = detection_->GetLevels();
    if (c.kept) {
      EXPECT_EQ(UserPrefText(), loud);
      EXPECT_EQ(levels.gain, 2.0869565f);
      EXPECT_EQ(levels.signal, 5750.0);
      EXPECT_EQ(levels.noise, 60.0);
      EXPECT_EQ(detection_->Analyzer().frameCount, 0);
      EXPECT_EQ(detection_->GetAmpFactor(), 2.0869565f);
    } else {
      EXPECT_NE(UserPrefText(), loud);
      EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), static_cast<float>(levels.gain));
      EXPECT_EQ(ReadUserPref(kUserPrefFileName, 1), static_cast<float>(levels.signal));
      EXPECT_EQ(ReadUserPref(kUserPrefFileName, 2), static_cast<float>(levels.noise));
      EXPECT_FALSE(levels.signal == 5750.0 && levels.noise == 60.0);
    }
  }
}

TEST_F(DetectEndPointsTest, WindowsAreScaledByTheGainInUse) {
  const struct {
    const char* gain;
    short sample;
    int16_t peak;
  } cases[] = {{"1.0", -32768, 32767}, {"2.0", 20000, 32767}, {"2.0", -20000, 32767},
               {"2.5", 3, 7},          {"2.5", -3, 7},         {"1.0", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gain) + " " + std::to_string(c.sample));
    WriteUserPrefText(std::string(R"({"AutoRecSignalLevel":10000,"AutoRecBgNoiseLevel":100,"PreScaleNormalize":)") +
                  c.gain + "}");
    Pass(std::vector<short>(352, c.sample));
    EXPECT_EQ(detection_->GetWindowCount(), 1u);
    EXPECT_EQ(detection_->GetLastPeak(), c.peak);
  }
}

TEST_F(DetectEndPointsTest, TheRecorderMayReuseOnlyBuffersBeforeTheBegin) {
  // Leads around 1.95 s put the last silent windows' oldest ring entry in
  // buffer 19 just when the reader first passes buffer 20.
  for (size_t lead = 186; lead <= 210; lead += 2) {
    SCOPED_TRACE(lead);
    ASSERT_TRUE(Pass(Utterance(lead)));
    size_t recycled = 0;
    std::vector<std::unique_ptr<CWaveBuffer>> taken;
    while (CWaveBuffer* buffer = queue_->GetRecycledBuffer()) {
      taken.emplace_back(buffer);
      ++recycled;
    }
    // Buffers are reused once a silent window's reader has passed buffer 20.
    if ((lead - 2) * kStep + 351 >= 21 * rectest::kBufferSamples) {
      EXPECT_GT(recycled, 0u);
    }
    EXPECT_LE(recycled, begin_.GetGlobalIndex());
    EXPECT_EQ(SampleIndex(begin_), static_cast<long>((lead - 2 - 14) * kStep));
  }
}

TEST_F(DetectEndPointsTest, NothingToReadEndsAtOnce) {
  CRTEndPointDetection detection;
  EXPECT_FALSE(detection.DetectEndPoints(begin_, end_));  // no end-pointer yet
  EXPECT_EQ(detection.InitDetection(nullptr, 0), -2);
  EXPECT_FALSE(detection.TakeNewReader());
  EXPECT_FALSE(detection.DetectEndPoints(begin_, end_));
  // A queue that ended before its first buffer.
  auto empty = rectest::MakeQueue({});
  EXPECT_EQ(detection.InitDetection(empty.get(), 0), 0);
  EXPECT_FALSE(detection.TakeNewReader());
  EXPECT_FALSE(detection.DetectEndPoints(begin_, end_));
  EXPECT_FALSE(begin_.Valid());
  EXPECT_FALSE(end_.Valid());
}

TEST_F(DetectEndPointsTest, AStopBeforeThePassReadsNothing) {
  queue_ = rectest::MakeQueue(Utterance(0));
  CRTEndPointDetection detection;
  ASSERT_EQ(detection.InitDetection(queue_.get(), 0), 0);
  ASSERT_TRUE(detection.TakeNewReader());
  detection.Stop();
  EXPECT_FALSE(detection.DetectEndPoints(begin_, end_));
  EXPECT_EQ(detection.GetWindowCount(), 0u);
}

TEST_F(DetectEndPointsTest, DefaultPauseByMode) {
  const struct {
    int32_t maxPauseMs;
    int mode;
    int32_t pause;
  } cases[] = {{0, 0, 600}, {0, 1, 900}, {0, 2, 900}, {1500, 0, 1500}};
  for (const auto& c : cases) {
    CRTEndPointDetection detection;
    detection.SetMaxPauseMs(c.maxPauseMs);
    detection.InitDetection(nullptr, c.mode);
    EXPECT_EQ(detection.GetMaxPauseMs(), c.pause);
  }
}

// Speech to text.

class SpeechToTextTest : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteSettings(R"({"speechSubscriptionKey":"0123456789abcdef0123456789abcdef","speechRegion":"westus"})");
  }

  ScriptedRecognizerFactory factory_;
  ScopedRecognizerFactory installed_{factory_.Factory()};
};

TEST_F(SpeechToTextTest, RecognizerPerLanguage) {
  CRTEndPointDetection detection;
  EXPECT_FALSE(detection.HasRecognizer());
  // An ordinary take's pass makes one for English.
  auto queue = rectest::MakeQueue(std::vector<short>(352));
  detection.InitDetection(queue.get(), 0);
  detection.TakeNewReader();
  CGuardedBufferVectorIterator begin, end;
  detection.DetectEndPoints(begin, end);
  ASSERT_EQ(factory_.Created().size(), 1u);
  const auto english = factory_.Created()[0];
  EXPECT_EQ(english->Config().language, "en-US");
  EXPECT_EQ(english->Config().subscriptionKey, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(english->Config().region, "westus");
  EXPECT_EQ(english->Stream()->Format().samplesPerSecond, 22050);
  EXPECT_TRUE(english->Running());

  detection.PrepareSpeechToText(CRTEndPointDetection::kEnglish, L"http://phonemes.test/");
  EXPECT_EQ(factory_.Created().size(), 1u);  // reused

  detection.PrepareSpeechToText(CRTEndPointDetection::kMandarin, L"http://phonemes.test/");
  ASSERT_EQ(factory_.Created().size(), 2u);
  EXPECT_FALSE(english->Running());
  EXPECT_TRUE(english->Stream()->Ended());
  EXPECT_EQ(factory_.Created()[1]->Config().language, "zh-TW");
  EXPECT_EQ(detection.GetLanguage(), CRTEndPointDetection::kMandarin);

  detection.PrepareSpeechToText(CRTEndPointDetection::kJapanese, L"");
  ASSERT_EQ(factory_.Created().size(), 3u);
  EXPECT_EQ(factory_.Created()[2]->Config().language, "ja-JP");
}

TEST_F(SpeechToTextTest, AFailedStartLeavesNoRecognizer) {
  ScriptedRecognizerFactory failing({}, true);
  ScopedRecognizerFactory installed(failing.Factory());
  CRTEndPointDetection detection;
  pemu::DiagCapture capture;
  EXPECT_FALSE(detection.InitSpeechRecognition(CRTEndPointDetection::kEnglish, 22050));
  EXPECT_FALSE(detection.HasRecognizer());
  EXPECT_THAT(capture.error(), testing::HasSubstr("did not start"));
  EXPECT_THAT(capture.error(), testing::Not(testing::HasSubstr("0123456789abcdef")));
}

TEST_F(SpeechToTextTest, TextToGrade) {
  const struct {
    const char* what;
    CRTEndPointDetection::LanguageCode_t language;
    bool transcriber;
    const wchar_t* toGrade;
  } cases[] = {
      {"English grades the recognised text", CRTEndPointDetection::kEnglish, true, L"ni hao"},
      {"Mandarin grades the phoneme text", CRTEndPointDetection::kMandarin, true,
       L"[zh-TW-like http://phonemes.test/ ni hao]"},
      {"Japanese without the service grades nothing", CRTEndPointDetection::kJapanese, false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRTEndPointDetection detection;
    detection.PrepareSpeechToText(c.language, L"http://phonemes.test/");
    if (c.transcriber) {
      detection.SetPhonemeTranscriber([](const std::wstring& url, auto, const std::wstring& sentence) {
        return L"[zh-TW-like " + url + L" " + sentence + L"]";
      });
    }
    EXPECT_FALSE(detection.IsTextReady());
    const uint64_t take = detection.TakeGeneration();
    detection.OnRecognizing({ResultReason::kRecognizingSpeech, "ni", take});
    EXPECT_EQ(detection.GetSpeechTexts().recognized, L"ni");
    EXPECT_FALSE(detection.IsTextReady());
    detection.OnRecognized({ResultReason::kRecognizedSpeech, "ni hao", take});
    EXPECT_TRUE(detection.IsTextReady());
    EXPECT_EQ(detection.GetSpeechTexts().recognized, L"ni hao");
    EXPECT_EQ(detection.GetSpeechTexts().toGrade, c.toGrade);
    // A new free-speech take empties the texts.
    detection.PrepareSpeechToText(c.language, L"");
    EXPECT_FALSE(detection.IsTextReady());
    EXPECT_EQ(detection.GetSpeechTexts().recognized, L"");
  }
}

// A recogniser whose disconnection fails.
class FailingDisconnect : public ScriptedRecognizer {
 public:
  using ScriptedRecognizer::ScriptedRecognizer;
  void DisconnectAll() override { throw std::runtime_error("the service is gone"); }
};

TEST_F(SpeechToTextTest, StopRunsEveryStepAndTheDestructorStops) {
  std::vector<std::shared_ptr<FailingDisconnect>> made;
  ScopedRecognizerFactory installed([&](const pemu::speech::SpeechConfig& config, auto stream) {
    made.push_back(std::make_shared<FailingDisconnect>(config, std::move(stream)));
    return made.back();
  });
  const char byte = 0;
  pemu::DiagCapture capture;
  {
    CRTEndPointDetection detection;
    ASSERT_TRUE(detection.InitSpeechRecognition(CRTEndPointDetection::kEnglish, 22050));
    detection.StopSpeechRecognition();
    EXPECT_FALSE(detection.HasRecognizer());
    EXPECT_FALSE(made[0]->Running());
    EXPECT_FALSE(made[0]->Stream()->Write(&byte, 1));  // closed
    EXPECT_THAT(capture.error(), testing::HasSubstr("disconnect: the service is gone"));
    ASSERT_TRUE(detection.InitSpeechRecognition(CRTEndPointDetection::kEnglish, 22050));
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[1]->Running());
  EXPECT_FALSE(made[1]->Stream()->Write(&byte, 1));
}

TEST_F(SpeechToTextTest, EventsThatOnlyWriteALine) {
  CRTEndPointDetection detection;
  pemu::DiagCapture capture;
  detection.OnRecognized({ResultReason::kNoMatch, ""});
  detection.OnCanceled({pemu::speech::CancellationReason::kError, 7, "bad key"});
  detection.OnCanceled({pemu::speech::CancellationReason::kEndOfStream, 0, ""});
  detection.OnCanceled({pemu::speech::CancellationReason::kCancelledByUser, 0, ""});
  detection.OnSessionStopped();
  EXPECT_EQ(capture.output(),
            "kjghjhkgjhkg NOMATCH: Speech could not be recognized.\n"
            "kjghjhkgjhkg CANCELED: ErrorCode=7\nCANCELED: ErrorDetails=bad key\n"
            "kjghjhkgjhkg CANCELED: Reach the end of the file.\n"
            "kjghjhkgjhkg CANCELED: received unknown reason.\n"
            "kjghjhkgjhkg Session stopped.");
  EXPECT_FALSE(detection.IsTextReady());
  EXPECT_EQ(detection.GetSpeechTexts().recognized, L"");
}

TEST_F(SpeechToTextTest, ResultsArriveWhileThePassStreams) {
  ScriptedRecognizerFactory scripted(
      {{.afterBytes = 440 * 100,
        .event = {.kind = ScriptedRecognizer::Event::Kind::kRecognized,
                  .result = {ResultReason::kRecognizedSpeech, "many people"}}}});
  ScopedRecognizerFactory installed(scripted.Factory());
  WriteLevels();
  auto queue = rectest::MakeQueue(Utterance(20));
  CRTEndPointDetection detection;
  detection.PrepareSpeechToText(CRTEndPointDetection::kEnglish, L"");
  detection.InitDetection(queue.get(), 0);
  detection.TakeNewReader();
  CGuardedBufferVectorIterator begin, end;
  EXPECT_TRUE(detection.DetectEndPoints(begin, end));
  ASSERT_EQ(scripted.Created().size(), 1u);
  const size_t bytes = detection.GetWindowCount() * 440 + 44100;
  ASSERT_TRUE(scripted.Created()[0]->WaitForBytes(bytes, 10s));
  ASSERT_TRUE(rectest::WaitUntil([&] { return detection.GetSpeechTexts().recognized == L"many people"; }));
  EXPECT_TRUE(detection.IsTextReady());
  EXPECT_EQ(detection.GetSpeechTexts().toGrade, L"many people");
}

}  // namespace
