// A recogniser for tests. While recognition runs, a thread of its own reads
// the push stream and keeps every byte; the events of its script fire on that
// thread once the given number of bytes has arrived, as the service's results
// would, carrying the tag of the last bytes read. Tests may also fire an
// event at any moment.
//
//   ScriptedRecognizerFactory factory({{.afterBytes = 44100,
//                                       .event = {.kind = Kind::kRecognized,
//                                                 .result = {ResultReason::kRecognizedSpeech,
//                                                            "hello"}}}});
//   ScopedRecognizerFactory installed(factory.Factory());
//   ...  // code that creates a recogniser and streams to it
//   factory.Created().back()->WaitForBytes(44100, 1s);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/Recognizer.h"

namespace pemu::speech {

class ScriptedRecognizer : public Recognizer {
 public:
  struct Event {
    enum class Kind { kRecognizing, kRecognized, kCanceled, kSessionStopped } kind;
    RecognitionResult result = {};    // kRecognizing, kRecognized
    Cancellation cancellation = {};   // kCanceled
  };
  struct Step {
    std::size_t afterBytes = 0;  // fires once this many audio bytes were read
    Event event;
  };

  ScriptedRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream,
                     std::vector<Step> script = {}, bool startFails = false);
  ~ScriptedRecognizer() override;

  void Connect(RecognizerEvents events) override;
  void DisconnectAll() override;
  bool StartContinuousRecognition() override;
  void StopContinuousRecognition() override;
  // Once everything written has been read (the script fires as it reads).
  bool WaitForResults(std::chrono::milliseconds limit) override;

  // Fires an event now, on the calling thread.
  void Fire(const Event& event);

  const SpeechConfig& Config() const { return config_; }
  const std::shared_ptr<PushAudioStream>& Stream() const { return stream_; }
  bool Running() const { return running_; }
  int StartCount() const { return starts_; }
  int StopCount() const { return stops_; }
  std::vector<std::uint8_t> Received() const;  // every byte read so far
  // Waits at most limit until n bytes have been read.
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void ReadStream();

  const SpeechConfig config_;
  const std::shared_ptr<PushAudioStream> stream_;
  const std::vector<Step> script_;
  const bool startFails_;
  EventDispatcher events_;
  std::thread reader_;
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::vector<std::uint8_t> received_;
};

// Makes ScriptedRecognizers with one script and keeps them for the test.
class ScriptedRecognizerFactory {
 public:
  explicit ScriptedRecognizerFactory(std::vector<ScriptedRecognizer::Step> script = {},
                                     bool startFails = false);
  RecognizerFactory Factory();
  std::vector<std::shared_ptr<ScriptedRecognizer>> Created() const;

 private:
  const std::vector<ScriptedRecognizer::Step> script_;
  const bool startFails_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedRecognizer>> created_;
};

}  // namespace pemu::speech
