// A recogniser backend speaking the cloud service's REST API for short audio.
// That API takes one utterance per request and gives final results only, so
// the push stream is cut into phrases: a phrase begins at the first sample
// that is not zero and ends after a second of zero samples (the program
// writes one at the end of each detection pass), after 55 seconds (the API
// takes at most 60), or where the take generation (the stream's tag)
// changes. Each phrase is one POST, sent while the phrase is recorded:
//
//   POST {endpoint with {region} replaced}?language=en-US&format=simple
//   Ocp-Apim-Subscription-Key: <key>            (the key header setting)
//   Content-Type: audio/wav; codecs=audio/pcm; samplerate=16000
//   Transfer-Encoding: chunked
//   <WAV header, 16 kHz mono 16-bit PCM resampled with libsoxr>
//
// Its answer becomes a Recognized event (Success), a Recognized event with
// NoMatch, or a Canceled event (any failure), tagged with the phrase's tag.
// A phrase whose audio was lost (the push stream overflowed) is dropped with
// a Canceled event. Requests go to https endpoints only and follow no
// redirect; the key is never written to a diagnostic.
//
//   pemu::speech::InstallRecognizerFactory(pemu::speech::RestRecognizerFactory());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/speech/Recognizer.h"

namespace pemu::speech {

inline constexpr std::string_view kSpeechEndpointKey = "speechEndpoint";
inline constexpr std::string_view kSpeechKeyHeaderKey = "speechKeyHeader";
inline constexpr std::string_view kSpeechRequestTimeoutKey = "speechRequestTimeoutMs";
inline constexpr std::string_view kDefaultSpeechEndpoint =
    "https://{region}.stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1";
inline constexpr std::string_view kDefaultSpeechKeyHeader = "Ocp-Apim-Subscription-Key";

class RestRecognizer : public Recognizer {
 public:
  struct Options {
    std::string endpoint = std::string(kDefaultSpeechEndpoint);  // "{region}" is replaced
    std::string keyHeader = std::string(kDefaultSpeechKeyHeader);
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds stallTimeout{10000};  // no byte moving, the answer's wait included
    bool logProblems = true;  // false: the caller logs StartProblem() (the factory's)

    static Options FromSettings();
  };

  static constexpr int kServiceRate = 16000;
  static constexpr double kMaxPhraseSeconds = 55.0;
  static constexpr double kPhraseEndSeconds = 1.0;  // of zero samples

  RestRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream);
  RestRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream, Options options);
  ~RestRecognizer() override;

  void Connect(RecognizerEvents events) override;
  void DisconnectAll() override;
  // false, after a diagnostic (unless logProblems is off), when the
  // endpoint is not https, the region, key or key header cannot go into a
  // request, or the stream is not 16-bit mono. Nothing is sent before audio
  // that is not silence comes, so a running recogniser costs no connection.
  bool StartContinuousRecognition() override;
  void StopContinuousRecognition() override;
  std::string StartProblem() const override { return startProblem_; }
  bool WaitForResults(std::chrono::milliseconds limit) override;

  // The URL of every phrase's request; empty when the settings make none.
  std::string PhraseUrl() const;

 private:
  class Phrase;

  void Run();  // the recognition thread
  bool ReadChunk(std::chrono::milliseconds limit);
  bool StartPhrase();
  void RecognizePhrase();
  void SetIdle(bool idle);

  const SpeechConfig config_;
  const std::shared_ptr<PushAudioStream> stream_;
  const Options options_;
  std::string startProblem_;  // of the last start; the caller's thread
  EventDispatcher events_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};  // of the request in flight

  // Audio read from the stream and not yet taken (recognition thread).
  std::vector<std::int16_t> chunk_;
  std::size_t chunkAt_ = 0;
  std::uint64_t chunkTag_ = 0;
  bool chunkLost_ = false;  // audio was lost just before the chunk
  int oddByte_ = -1;        // a byte of a sample split between two reads

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t bytesRead_ = 0;
  bool idle_ = true;  // no phrase open and nothing read but zeros
};

// Makes RestRecognizers with the options of the settings; their caller logs
// why one cannot start (a take's pass start once per run, each STARTSTT).
RecognizerFactory RestRecognizerFactory();

}  // namespace pemu::speech
