// The recogniser's life across threads: a free-speech start on the command
// thread, pass starts on the record thread and stops from a third may race;
// whatever their order, at most one recogniser runs and it is the one the
// detection object holds.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/RTEndPointDetection.h"
#include "platform/settings/Settings.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using pemu::speech::ScriptedRecognizerFactory;
using pemu::speech::ScopedRecognizerFactory;

class SpeechToTextConcurrency : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteSettings(R"({"speechResultWaitMs":50})");
  }
};

TEST_F(SpeechToTextConcurrency, RacingCreationLeavesOneRecognizer) {
  ScriptedRecognizerFactory factory;
  ScopedRecognizerFactory installed(factory.Factory());
  WriteLevels();
  const auto queue = rectest::MakeQueue(std::vector<short>(220 * 20 + 132, 0));
  CRTEndPointDetection detection;
  constexpr int kRounds = 40;
  std::thread recordThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      detection.InitDetection(queue.get(), 0);
      detection.TakeNewReader();
      CGuardedBufferVectorIterator begin, end;
      detection.DetectEndPoints(begin, end);  // makes a recogniser when none exists
    }
  });
  std::thread commandThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      detection.PrepareSpeechToText(i % 3 ? CRTEndPointDetection::kEnglish : CRTEndPointDetection::kMandarin,
                                    L"");
    }
  });
  std::thread stopper([&] {
    for (int i = 0; i < kRounds; ++i) detection.StopSpeechRecognition();
  });
  recordThread.join();
  commandThread.join();
  stopper.join();

  int running = 0;
  for (const auto& recognizer : factory.Created()) {
    if (recognizer->Running()) {
      ++running;
    } else {
      const char byte = 0;
      EXPECT_FALSE(recognizer->Stream()->Write(&byte, 1));  // closed
    }
  }
  EXPECT_EQ(running, detection.HasRecognizer() ? 1 : 0);
  detection.StopSpeechRecognition();
  for (const auto& recognizer : factory.Created()) EXPECT_FALSE(recognizer->Running());
}

}  // namespace
