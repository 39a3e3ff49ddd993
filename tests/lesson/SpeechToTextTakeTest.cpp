// Free-speech takes through the recorder: espeak-ng speech from the virtual
// microphone streamed to the scripted recogniser, or to the REST backend and
// a loopback fake of the service, with the phoneme web service on loopback
// for Mandarin and Japanese.
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/KVRecorder.h"
#include "platform/base/Text.h"
#include "platform/speech/RestRecognizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/RecorderTestSupport.h"
#include "tests/speech/FakeSpeechService.h"

namespace {

using namespace std::chrono_literals;
using pemu::speech::ResultReason;
using pemu::speech::ScriptedRecognizer;
using pemu::speech::ScriptedRecognizerFactory;
using pemu::speech::ScopedRecognizerFactory;
using Kind = ScriptedRecognizer::Event::Kind;
using wavedev::VirtualAudio;

constexpr char kSpeechSettings[] =
    R"("speechSubscriptionKey":"0123456789abcdef0123456789abcdef","speechRegion":"westus")";

// A recogniser script that recognises `text` once a second of audio came.
std::vector<ScriptedRecognizer::Step> Recognises(const std::string& text) {
  return {{.afterBytes = 44100,
           .event = {.kind = Kind::kRecognized, .result = {ResultReason::kRecognizedSpeech, text}}}};
}

class SpeechToTextTake : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteSpeechSettings("");
    take_ = rectest::Speak(scratch_.path(), 1.0, 2.0);
    WriteLevels(rectest::FrameLevel(take_.mixed, 95), rectest::FrameLevel(take_.mixed, 15));
  }
  // The speech service's settings and these other members.
  void WriteSpeechSettings(const std::string& members) {
    WriteSettings(std::string("{") + kSpeechSettings + members + "}");
  }

  // One take of the spoken sentence at eight times real time, which must end
  // by itself; prepared as STARTSTT does when language is given.
  void Record(KVRecorder& recorder, std::optional<CRTEndPointDetection::LanguageCode_t> language,
              const std::wstring& phonemeService = L"") {
    VirtualAudio::SetCapture({.samples = take_.mixed, .pacing = VirtualAudio::Pacing::kFast, .speedUp = 8.0});
    if (language) recorder.Detection().PrepareSpeechToText(*language, phonemeService);
    ASSERT_TRUE(recorder.StartAutoRecord(20, 1500));
    ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; }));
  }

  // The raw recording as the windows streamed it: 220 samples per window.
  std::vector<uint8_t> WindowBytes(size_t windows) const {
    std::vector<uint8_t> bytes(windows * 440);
    std::memcpy(bytes.data(), take_.mixed.data(), bytes.size());
    return bytes;
  }

  rectest::SpokenTake take_;
};

TEST_F(SpeechToTextTake, EveryWindowAndASecondOfSilenceGoToTheRecogniser) {
  ScriptedRecognizerFactory factory(Recognises("I would like to visit"));
  ScopedRecognizerFactory installed(factory.Factory());
  KVRecorder recorder;
  Record(recorder, CRTEndPointDetection::kEnglish);
  CRTEndPointDetection& detection = recorder.Detection();
  EXPECT_TRUE(detection.IsTextReady());
  EXPECT_EQ(detection.GetSpeechTexts().recognized, L"I would like to visit");
  EXPECT_EQ(detection.GetSpeechTexts().toGrade, L"I would like to visit");
  EXPECT_FALSE(detection.IsStreaming());

  ASSERT_EQ(factory.Created().size(), 1u);
  const auto recognizer = factory.Created()[0];
  EXPECT_EQ(recognizer->Config().language, "en-US");
  const size_t windows = detection.GetWindowCount();
  std::vector<uint8_t> expected = WindowBytes(windows);
  expected.resize(expected.size() + 44100, 0);
  EXPECT_TRUE(recognizer->WaitForResults(5s));
  EXPECT_EQ(recognizer->Received(), expected);  // the raw recording, unscaled
}

TEST_F(SpeechToTextTake, ReadAloudTakesAfterAFreeSpeechTakeStreamNothing) {
  ScriptedRecognizerFactory factory(Recognises("first"));
  ScopedRecognizerFactory installed(factory.Factory());
  KVRecorder recorder;
  Record(recorder, std::nullopt);  // an ordinary take makes an English recogniser
  ASSERT_EQ(factory.Created().size(), 1u);
  EXPECT_TRUE(factory.Created()[0]->Received().empty());

  Record(recorder, CRTEndPointDetection::kEnglish);  // reuses it
  ASSERT_EQ(factory.Created().size(), 1u);
  const auto recognizer = factory.Created()[0];
  ASSERT_TRUE(recognizer->WaitForResults(5s));
  const size_t streamed = recognizer->Received().size();
  EXPECT_GT(streamed, 44100u);

  Record(recorder, std::nullopt);
  Record(recorder, std::nullopt);
  EXPECT_EQ(recognizer->Received().size(), streamed);
  EXPECT_EQ(recorder.Detection().GetSpeechTexts().recognized, L"first");

  Record(recorder, CRTEndPointDetection::kMandarin);  // another language: a new recogniser
  ASSERT_EQ(factory.Created().size(), 2u);
  EXPECT_FALSE(recognizer->Running());
  EXPECT_EQ(factory.Created()[1]->Config().language, "zh-TW");
}

TEST_F(SpeechToTextTake, MandarinAndJapaneseGradeThePhonemeServicesText) {
  LoopbackServer phonemes;
  std::string sentence;
  phonemes.server().Post("/phonemes", [&](const httplib::Request& req, httplib::Response& res) {
    const auto at = req.body.find("<Sentence>"), end = req.body.find("</Sentence>");
    sentence = req.body.substr(at + 10, end - at - 10);
    res.set_content("<GenSentencePhonemeDataResult>{\"Phoneme\": \"ni3 hao3\"}"
                    "</GenSentencePhonemeDataResult>",
                    "application/soap+xml");
  });
  phonemes.Start();
  WriteSpeechSettings(",\"phonemeServiceOrigins\":[\"" + phonemes.Url("") + "\"]");
  const struct {
    CRTEndPointDetection::LanguageCode_t language;
    std::string recognised;
    std::wstring toGrade;
  } cases[] = {
      {CRTEndPointDetection::kEnglish, "hello", L"hello"},
      {CRTEndPointDetection::kMandarin, "\xe4\xbd\xa0\xe5\xa5\xbd", L"ni3 hao3"},
      {CRTEndPointDetection::kJapanese, "\xe3\x81\x93\xe3\x82\x93", L"ni3 hao3"},
  };
  for (const auto& c : cases) {
    ScriptedRecognizerFactory factory(Recognises(c.recognised));
    ScopedRecognizerFactory installed(factory.Factory());
    KVRecorder recorder;
    sentence.clear();
    Record(recorder, c.language, pemu::Utf8ToWide(phonemes.Url("/phonemes")));
    const auto texts = recorder.Detection().GetSpeechTexts();
    EXPECT_EQ(texts.recognized, pemu::Utf8ToWide(c.recognised)) << c.language;
    EXPECT_EQ(texts.toGrade, c.toGrade) << c.language;
    EXPECT_EQ(sentence, c.language == CRTEndPointDetection::kEnglish ? "" : c.recognised);
  }
}

// The REST backend answers each phrase after it ended; the end of the take
// waits for that answer, so the text is ready when the take is.
class RestSpeechToTextTake : public SpeechToTextTake {
 protected:
  void UseService(int resultWaitMs) {
    service_ = std::make_unique<FakeSpeechService>();
    service_->WriteSettings(std::string(kSpeechSettings) + ",\"speechEndpoint\":\"" + service_->Endpoint() +
                            "\",\"speechResultWaitMs\":" + std::to_string(resultWaitMs));
  }
  void TearDown() override {
    service_.reset();
    SpeechToTextTake::TearDown();
  }

  ScopedRecognizerFactory installed_{pemu::speech::RestRecognizerFactory()};
  std::unique_ptr<FakeSpeechService> service_;
};

TEST_F(RestSpeechToTextTake, TheTakeEndsWithTheFinalText) {
  UseService(5000);
  KVRecorder recorder;
  Record(recorder, CRTEndPointDetection::kEnglish);
  EXPECT_TRUE(recorder.Detection().IsTextReady());
  EXPECT_EQ(recorder.Detection().GetSpeechTexts().recognized, L"hello world");
  const auto requests = service_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const double seconds = (requests[0].body.size() - 44) / 2 / 16000.0;
  const double streamed = (recorder.Detection().GetWindowCount() * 220 + 22050) / 22050.0;
  EXPECT_NEAR(seconds, streamed, 0.01);
}

TEST_F(RestSpeechToTextTake, AnAnswerToAnEarlierTakeIsDropped) {
  UseService(300);
  service_->SetAnswers({{200, R"({"RecognitionStatus":"Success","DisplayText":"first take"})", 1},
                        {200, R"({"RecognitionStatus":"Success","DisplayText":"second take"})", 2}});
  KVRecorder recorder;
  Record(recorder, CRTEndPointDetection::kEnglish);  // its answer is held back
  EXPECT_EQ(recorder.Detection().GetSpeechTexts().recognized, L"");

  recorder.Detection().PrepareSpeechToText(CRTEndPointDetection::kEnglish, L"");  // STARTSTT
  VirtualAudio::SetCapture({.samples = take_.mixed, .pacing = VirtualAudio::Pacing::kFast, .speedUp = 8.0});
  ASSERT_TRUE(recorder.StartAutoRecord(20, 1500));
  service_->Open(1);
  // The second take's phrase goes only once the first answer was handled.
  ASSERT_TRUE(service_->WaitForStarted(2));
  EXPECT_EQ(recorder.Detection().GetSpeechTexts().recognized, L"");
  service_->Open(2);
  ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; }));
  ASSERT_TRUE(rectest::WaitUntil([&] { return recorder.Detection().GetSpeechTexts().recognized == L"second take"; }));
  EXPECT_TRUE(recorder.Detection().IsTextReady());
  EXPECT_EQ(recorder.Detection().GetSpeechTexts().toGrade, L"second take");
}

}  // namespace
