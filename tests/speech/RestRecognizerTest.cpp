// The REST backend against a loopback fake of the service: what a phrase
// request looks like and when it goes, where phrases end, how answers become
// events, and the failures (lost audio, stop, refused starts). The real
// service is never reached.
#include "platform/base/SampleRate.h"
#include "platform/speech/RestRecognizer.h"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"
#include "platform/speech/RestRecognitionReply.h"
#include "tests/speech/FakeSpeechService.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/TestSound.h"

namespace {

using namespace std::chrono_literals;
using namespace pemu::speech;
using testing::HasSubstr;
using testing::Not;

constexpr int kRate = pemu::kSampleRate;
// Compared with the header that the fake received, and searched for in diagnostics and error
// texts, where it must not turn up.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

size_t SampleCount(double seconds) { return static_cast<size_t>(seconds * kRate); }
// 440 Hz at a third of full scale with no zero sample, as the stream's bytes.
std::vector<uint8_t> Tone(double seconds) {
  std::vector<short> samples = testsound::Samples({.hz = 440}, SampleCount(seconds));
  // Setting the lowest bit raises an even sample by one and leaves an odd one alone, so 0 becomes
  // 1.
  for (short& s : samples) s |= 1;
  return testsound::Bytes(samples);
}
std::vector<uint8_t> Silence(double seconds) {
  return testsound::Bytes(testsound::Silence(SampleCount(seconds)));
}

// The events of a recogniser.
class Collected {
 public:
  // Each handler passes an empty value for the other kind, and Add tells them apart by that. The
  // handlers hold this object's address, so it must outlive their connection.
  RecognizerEvents Events() {
    return {.recognized = [this](const RecognitionResult& r) { Add(r, {}); },
            .canceled = [this](const Cancellation& c) { Add({}, c); }};
  }
  // "text@tag", "NOMATCH@tag" or "CANCELED <code> <details>", once n came.
  std::vector<std::string> Seen(size_t n, std::chrono::milliseconds limit = 20s) {
    // When the limit runs out, the events so far are returned and the caller's comparison fails.
    // With n = 0 there is no wait.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void Add(const RecognitionResult& r, const Cancellation& c) {
    std::lock_guard lock(mutex_);
    // A cancellation may carry code 0, as failures without an HTTP error status do, so the details
    // count as well.
    if (!c.errorDetails.empty() || c.errorCode != 0) {
      seen_.push_back("CANCELED " + std::to_string(c.errorCode) + " " + c.errorDetails);
    } else if (r.reason == ResultReason::kRecognizedSpeech) {
      seen_.push_back(r.text + "@" + std::to_string(r.tag));
    } else {
      seen_.push_back("NOMATCH@" + std::to_string(r.tag));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Each test starts a recogniser on a fresh stream, feeds it tagged audio, and then compares the
// events in events_ with the requests that service_ kept.
class RestRecognizerTest : public testing::Test {
 protected:
  // A running recogniser for en-US in the region "westus".
  void Start(std::size_t capacity = PushAudioStream::kDefaultCapacity, SpeechConfig config = {}) {
    // A config without a key is replaced as a whole, so a test that wants its own region or
    // language must give a key too.
    if (config.subscriptionKey.empty()) config = {kKey, "westus", "en-US"};
    stream_ = std::make_shared<PushAudioStream>(AudioFormat{}, capacity);
    RestRecognizer::Options options;
    options.endpoint = service_.Endpoint();
    options.stallTimeout = 5s;
    recognizer_ = std::make_unique<RestRecognizer>(config, stream_, options);
    // Connected before the start, so that no event can come before there is a handler for it.
    recognizer_->Connect(events_.Events());
    ASSERT_TRUE(recognizer_->StartContinuousRecognition());
  }
  // Writes bytes in windows of 220 samples, as a detection pass does.
  void Write(const std::vector<uint8_t>& bytes, uint64_t tag) {
    // 440 bytes are 220 samples of 16 bits, and the last window may be shorter: 1000 bytes go as
    // 440, 440 and 120. The result of the write is ignored, so a test about lost audio writes to
    // the stream itself.
    for (size_t at = 0; at < bytes.size(); at += 440) {
      stream_->Write(bytes.data() + at, std::min<size_t>(440, bytes.size() - at), tag);
    }
  }
  // The second of silence is what ends the phrase; the stream stays open for the next one.
  void Phrase(double seconds, uint64_t tag) {
    Write(Tone(seconds), tag);
    Write(Silence(1.0), tag);
  }

  // Members are destroyed in reverse order: the recogniser goes first, while the stream, the
  // collected events and the fake service it uses still exist.
  FakeSpeechService service_;
  Collected events_;
  std::shared_ptr<PushAudioStream> stream_;
  std::unique_ptr<RestRecognizer> recognizer_;
};

// Reads n bytes, at most 4, lowest first: 80 3E 00 00 gives 0x3E80, which is 16000. The inner cast
// keeps a char above 0x7F from being sign-extended over the higher bytes.
uint32_t Le(const std::string& bytes, size_t at, int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << 8 * i;
  return value;
}

TEST_F(RestRecognizerTest, APhraseIsStreamedAsItIsRecordedAndAnswered) {
  Start();
  // No silence yet, so the phrase is still open during the wait below. That wait asks for the 44
  // header bytes and 16000 more, which are 8000 samples of two bytes.
  Write(Tone(1.0), 5);
  // Half a second of 16 kHz audio arrives before the phrase has ended.
  ASSERT_TRUE(service_.WaitForStreamed(44 + 16000));
  Write(Silence(1.0), 5);
  EXPECT_EQ(events_.Seen(1), std::vector<std::string>{"hello world@5"});
  EXPECT_TRUE(recognizer_->WaitForResults(5s));

  const auto requests = service_.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/speech/westus/v1?language=en-US&format=simple");
  EXPECT_EQ(r.key, kKey);
  EXPECT_EQ(r.contentType, "audio/wav; codecs=audio/pcm; samplerate=16000");
  EXPECT_EQ(r.transferEncoding, "chunked");
  ASSERT_GT(r.body.size(), 44u);
  EXPECT_EQ(r.body.substr(0, 4), "RIFF");
  EXPECT_EQ(r.body.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le(r.body, 20, 2), 1u);  // PCM
  EXPECT_EQ(Le(r.body, 22, 2), 1u);  // mono
  EXPECT_EQ(Le(r.body, 24, 4), 16000u);
  EXPECT_EQ(Le(r.body, 34, 2), 16u);
  EXPECT_EQ(r.body.substr(36, 4), "data");
  // The tone and its second of silence, resampled: 2 s at 16 kHz.
  const size_t samples = (r.body.size() - 44) / 2;
  EXPECT_NEAR(static_cast<double>(samples), 32000.0, 100.0);
  double sum = 0;
  // Takes 14000 samples from inside the tone, which fills the first 16000, so that its edges do
  // not count. The cast to int16_t brings back the sign that Le drops.
  for (size_t i = 1000; i < 15000; ++i) sum += std::abs(static_cast<int16_t>(Le(r.body, 44 + 2 * i, 2)));
  // The mean of a rectified sine is 2/pi of its peak, so a peak near 10000 gives about 6366.
  EXPECT_NEAR(sum / 14000, 10000 * 2 / M_PI, 300.0);  // the tone's level survives
}

TEST_F(RestRecognizerTest, AnswersBecomeEventsOfTheirPhrase) {
  // The fake hands these out in order, one for each request. The 401 body repeats the key, so a
  // diagnostic that quoted the body would be caught at the end of the test.
  service_.SetAnswers({
      {200, R"({"RecognitionStatus":"Success","DisplayText":"Nice to meet you.","Offset":1})"},
      {200, R"({"RecognitionStatus":"NoMatch","Offset":1})"},
      {200, R"({"RecognitionStatus":"InitialSilenceTimeout"})"},
      {401, std::string(R"({"error":"bad key )") + kKey + "\"}"},
      {200, R"({"RecognitionStatus":"Error"})"},
      {200, R"({"RecognitionStatus":"Success"})"},
      {200, "<html>busy</html>"},
  });
  pemu::DiagCapture capture;
  Start();
  // The tag equals the place of the answer in the list, so an event paired with the wrong phrase
  // would show a wrong number.
  for (uint64_t tag = 1; tag <= 7; ++tag) Phrase(0.2, tag);
  EXPECT_EQ(events_.Seen(7), (std::vector<std::string>{
                                 "Nice to meet you.@1",
                                 "NOMATCH@2",
                                 "NOMATCH@3",
                                 "CANCELED 401 HTTP status 401",
                                 "CANCELED 0 RecognitionStatus Error",
                                 "CANCELED 0 Success without DisplayText",
                                 "CANCELED 0 the answer is not a JSON object",
                             }));
  EXPECT_EQ(service_.Requests(7).size(), 7u);
  recognizer_->StopContinuousRecognition();
  EXPECT_THAT(capture.text(), Not(HasSubstr(kKey)));
}

// Three seconds are far more than the pause that ends a phrase, so this shows that silence alone
// does not begin one.
TEST_F(RestRecognizerTest, SilenceSendsNothing) {
  Start();
  Write(Silence(3.0), 1);
  EXPECT_TRUE(recognizer_->WaitForResults(5s));
  // Asking for 0 requests or events returns at once, so these two checks look at the state after
  // WaitForResults has found nothing outstanding.
  EXPECT_TRUE(service_.Requests(0).empty());
  EXPECT_TRUE(events_.Seen(0, 0ms).empty());
}

TEST_F(RestRecognizerTest, PhrasesEndAt55SecondsAndWhereTheTakeChanges) {
  Start();
  const std::vector<uint8_t> second = Tone(1.0);
  // Of these 56 seconds the first 55 fill one request. The last second becomes a request of its
  // own, which the change to tag 2 ends.
  for (int i = 0; i < 56; ++i) stream_->Write(second.data(), second.size(), 1);
  Phrase(0.5, 2);  // a new take right after the tone, without silence between
  const auto requests = service_.Requests(3);
  ASSERT_EQ(requests.size(), 3u);
  // Takes off the 44-byte header and counts two bytes a sample: 48044 bytes are 24000 samples, or
  // 1.5 seconds.
  const auto seconds = [](const FakeSpeechService::Request& r) { return (r.body.size() - 44) / 2 / 16000.0; };
  EXPECT_NEAR(seconds(requests[0]), 55.0, 0.01);
  EXPECT_NEAR(seconds(requests[1]), 1.0, 0.01);
  // Half a second of tone and the second of silence after it.
  EXPECT_NEAR(seconds(requests[2]), 1.5, 0.01);
  EXPECT_EQ(events_.Seen(3), (std::vector<std::string>{"hello world@1", "hello world@1", "hello world@2"}));
}

TEST_F(RestRecognizerTest, LostAudioDropsItsPhrase) {
  // Two and a half seconds: room for all the other audio even when the reader
  // has taken none of it yet, too little for the three seconds of one write.
  Start(5 * kRate);
  // Checks that each of these writes was taken, so that the one refused below is the only loss in
  // the stream.
  const auto accepted = [&](const std::vector<uint8_t>& bytes, uint64_t tag) {
    EXPECT_TRUE(stream_->Write(bytes.data(), bytes.size(), tag));
  };
  // All accepted audio adds up to 0.1 + 0.1 + 1.0 + 0.1 + 1.0 = 2.3 seconds, which fits the 2.5
  // even if nothing is read meanwhile.
  accepted(Tone(0.1), 1);
  const std::vector<uint8_t> tooMuch = Tone(3.0);
  EXPECT_FALSE(stream_->Write(tooMuch.data(), tooMuch.size(), 1));  // dropped whole
  // Same tag as before the gap, so both pieces belong to one phrase with a hole in it. That phrase
  // gives a single cancellation, and the phrase of tag 2 is answered as usual.
  accepted(Tone(0.1), 1);
  accepted(Silence(1.0), 1);
  accepted(Tone(0.1), 2);
  accepted(Silence(1.0), 2);
  EXPECT_EQ(events_.Seen(2), (std::vector<std::string>{"CANCELED 0 audio was lost; the phrase is dropped",
                                                       "hello world@2"}));
}

TEST_F(RestRecognizerTest, StopEndsARequestThatWaitsForItsAnswer) {
  // This test never opens the gate, so the fake holds its answer back for as long as the checks
  // run.
  service_.SetAnswers({{200, "{}", /*gate=*/1}});
  Start();
  Phrase(0.2, 1);
  // 0.2 s of tone and 1 s of silence make 19200 samples at 16 kHz. Waiting for 19000 means that
  // nearly the whole phrase has been sent and the answer is what remains.
  ASSERT_TRUE(service_.WaitForStreamed(44 + 2 * 19000));
  EXPECT_FALSE(recognizer_->WaitForResults(100ms));
  // 3 seconds are less than the stall timeout of 5 and the fake's own limit of 30, so the stop
  // itself has to end the request.
  EXPECT_TRUE(FinishesWithin(3s, [&] { recognizer_->StopContinuousRecognition(); }));
  // A phrase cut off by the stop gives no event, not even a cancellation.
  EXPECT_TRUE(events_.Seen(0, 0ms).empty());
}

TEST_F(RestRecognizerTest, AServiceThatCannotBeReachedCancelsThePhrase) {
  // Stopped before the recogniser starts, while Endpoint() still gives the server's address, so
  // the request finds nobody listening.
  service_.Stop();
  pemu::DiagCapture capture;
  Start();
  Phrase(0.2, 1);
  const auto seen = events_.Seen(1);
  ASSERT_EQ(seen.size(), 1u);
  // The code is 0 because no HTTP status was received. The port differs between runs, so the
  // comparison ends before it.
  EXPECT_THAT(seen[0], HasSubstr("CANCELED 0 https://127.0.0.1:"));
  EXPECT_THAT(seen[0], Not(HasSubstr(kKey)));
  EXPECT_THAT(capture.text(), Not(HasSubstr(kKey)));
}

TEST_F(RestRecognizerTest, RefusesToStartWithoutASafeRequest) {
  // Each row has one thing wrong and is otherwise usable. The region goes into the host name, so
  // "west/us" would turn the address into host "west" with a path. A line break in the key would
  // begin another header line.
  const struct {
    const char* what;
    std::string endpoint;
    SpeechConfig config;
    std::string keyHeader = std::string(kDefaultSpeechKeyHeader);
    AudioFormat format = {};
  } cases[] = {
      {"http endpoint", "http://127.0.0.1:1/speech/{region}/v1", {kKey, "westus", "en-US"}},
      {"region with a slash", "https://{region}.example/v1", {kKey, "west/us", "en-US"}},
      {"no key", "https://{region}.example/v1", {"", "westus", "en-US"}},
      {"key with a line break", "https://{region}.example/v1", {std::string(kKey) + "\r\nX: y", "westus", "en-US"}},
      {"key header with a blank", "https://{region}.example/v1", {kKey, "westus", "en-US"}, "Bad Header"},
      {"8-bit audio", "https://{region}.example/v1", {kKey, "westus", "en-US"}, "Key", {22050, 8, 1}},
  };
  for (const auto& c : cases) {
    RestRecognizer::Options options;
    options.endpoint = c.endpoint;
    options.keyHeader = c.keyHeader;
    RestRecognizer recognizer(c.config, std::make_shared<PushAudioStream>(c.format), options);
    pemu::DiagCapture capture;
    // The refusal is the return value of the start itself; no handler is connected and no audio is
    // written.
    EXPECT_FALSE(recognizer.StartContinuousRecognition()) << c.what;
    EXPECT_THAT(capture.text(), HasSubstr("RestRecognizer")) << c.what;
    EXPECT_THAT(capture.text(), Not(HasSubstr(kKey))) << c.what;
  }
  // Without options the built-in endpoint applies: the region lands in the host and the language
  // in the query. PhraseUrl is asked without a start, so nothing is sent.
  RestRecognizer defaults({kKey, "eastus", "ja-JP"}, std::make_shared<PushAudioStream>());
  EXPECT_EQ(defaults.PhraseUrl(),
            "https://eastus.stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1"
            "?language=ja-JP&format=simple");
}

TEST(RestRecognitionReply, StatusAndDisplayText) {
  using Kind = RestRecognitionReply::Kind;
  const struct {
    int status;
    std::string body;
    Kind kind;
    std::string text;
    std::string details;
  } cases[] = {
      {200, R"({"RecognitionStatus":"Success","DisplayText":"Hi.","Offset":0})", Kind::kRecognized, "Hi.", ""},
      {200, R"({"RecognitionStatus":"Success","DisplayText":""})", Kind::kRecognized, "", ""},
      {200, R"({"RecognitionStatus":"NoMatch"})", Kind::kNoMatch, "", ""},
      {200, R"({"RecognitionStatus":"BabbleTimeout"})", Kind::kNoMatch, "", ""},
      {200, R"({"RecognitionStatus":"Success","DisplayText":5})", Kind::kCanceled, "", "Success without DisplayText"},
      {200, R"({"RecognitionStatus":7})", Kind::kCanceled, "", "the answer has no RecognitionStatus"},
      {200, "[1]", Kind::kCanceled, "", "the answer is not a JSON object"},
      {200, "", Kind::kCanceled, "", "the answer is not a JSON object"},
      {200, "{\"RecognitionStatus\":\"Weird\\n\\u0007status\"}", Kind::kCanceled, "",
       "RecognitionStatus Weird??status"},
      {403, R"({"RecognitionStatus":"Success","DisplayText":"x"})", Kind::kCanceled, "", "HTTP status 403"},
  };
  for (const auto& c : cases) {
    const RestRecognitionReply reply = ParseRestRecognitionReply(c.status, c.body);
    // The body is printed on failure because most rows share status 200 and could not be told
    // apart by it.
    EXPECT_EQ(reply.kind, c.kind) << c.body;
    EXPECT_EQ(reply.text, c.text) << c.body;
    EXPECT_EQ(reply.details, c.details) << c.body;
  }
}

}  // namespace
