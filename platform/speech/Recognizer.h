// The cloud speech recogniser as the program sees it: a configuration, a push
// stream of PCM audio, continuous recognition, and four events.
//
// A backend makes the recognisers: it installs a factory with
// InstallRecognizerFactory (tests install ScriptedRecognizer's). Without one,
// CreateRecognizer gives null and the program runs without speech to text.
//
//   auto stream = std::make_shared<PushAudioStream>(AudioFormat{22050, 16, 1});
//   auto recognizer = CreateRecognizer({.subscriptionKey = key, .region = region,
//                                       .language = "en-US"}, stream);
//   recognizer->Connect({.recognized = [](const RecognitionResult& r) { ... }});
//   recognizer->StartContinuousRecognition();
//   stream->Write(samples, bytes);  // while recording
//   recognizer->DisconnectAll();
//   recognizer->StopContinuousRecognition();
//   stream->Close();
//
// Backends may report failures of their own calls by throwing an exception
// derived from std::exception; callers catch them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/speech/PushAudioStream.h"

namespace pemu::speech {

struct SpeechConfig {
  std::string subscriptionKey = {};  // a secret: never logged or shown
  std::string region = "eastus";     // the service's region
  std::string language = {};         // e.g. "en-US"; empty: the service's default
};

// The numbers are the service's own.
enum class ResultReason { kNoMatch = 0, kCanceled = 1, kRecognizingSpeech = 2, kRecognizedSpeech = 3 };
enum class CancellationReason { kError = 1, kEndOfStream = 2, kCancelledByUser = 3 };

struct RecognitionResult {
  ResultReason reason = ResultReason::kNoMatch;
  std::string text = {};  // UTF-8
  std::uint64_t tag = 0;  // the tag of the audio it answers (PushAudioStream::Write)
};

struct Cancellation {
  CancellationReason reason = CancellationReason::kError;
  int errorCode = 0;
  std::string errorDetails = {};  // UTF-8
};

// Handlers of the four events; an empty one is not called.
struct RecognizerEvents {
  std::function<void(const RecognitionResult&)> recognizing = {};  // a partial result
  std::function<void(const RecognitionResult&)> recognized = {};   // a final phrase, or no match
  std::function<void(const Cancellation&)> canceled = {};          // the service gave up
  std::function<void()> sessionStopped = {};
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Handlers run on the recogniser's threads, one event at a time, and must
  // not call back into the recogniser. Connect replaces all four.
  virtual void Connect(RecognizerEvents events) = 0;
  // Returns once no handler runs; none is called afterwards.
  virtual void DisconnectAll() = 0;
  // Returns once recognition runs: it reads the push stream from then on.
  // false when it cannot start.
  virtual bool StartContinuousRecognition() = 0;
  // Returns once recognition has stopped.
  virtual void StopContinuousRecognition() = 0;
  // Why the last StartContinuousRecognition gave false, for the log (never
  // a secret); empty when it did not, or the backend does not say.
  virtual std::string StartProblem() const { return {}; }
  // Waits at most limit until every result of the audio written to the
  // stream so far has been delivered (the service gives final results only,
  // so the end of a take waits for them): false when some are still due.
  virtual bool WaitForResults(std::chrono::milliseconds limit) = 0;
};

using RecognizerFactory = std::function<std::shared_ptr<Recognizer>(
    const SpeechConfig& config, std::shared_ptr<PushAudioStream> stream)>;

// Installs the factory of every later CreateRecognizer; an empty one removes
// it. Returns the one it replaces.
RecognizerFactory InstallRecognizerFactory(RecognizerFactory factory);

// A recogniser reading stream, or null when no backend is installed or the
// backend cannot make one.
std::shared_ptr<Recognizer> CreateRecognizer(const SpeechConfig& config,
                                             std::shared_ptr<PushAudioStream> stream);

// Installs a factory for the life of a scope, then restores the previous one.
class ScopedRecognizerFactory {
 public:
  explicit ScopedRecognizerFactory(RecognizerFactory factory)
      : previous_(InstallRecognizerFactory(std::move(factory))) {}
  ~ScopedRecognizerFactory() { InstallRecognizerFactory(std::move(previous_)); }
  ScopedRecognizerFactory(const ScopedRecognizerFactory&) = delete;
  ScopedRecognizerFactory& operator=(const ScopedRecognizerFactory&) = delete;

 private:
  RecognizerFactory previous_;
};

// The event side of a backend: keeps the connected handlers and calls them,
// so that DisconnectAll can wait for a handler that is running.
class EventDispatcher {
 public:
  void Connect(RecognizerEvents events);
  void DisconnectAll();

  void Recognizing(const RecognitionResult& result);
  void Recognized(const RecognitionResult& result);
  void Canceled(const Cancellation& cancellation);
  void SessionStopped();

 private:
  std::mutex mutex_;  // held while a handler runs
  RecognizerEvents events_;
};

}  // namespace pemu::speech
