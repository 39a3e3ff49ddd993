/*
 * Plays a fixed script of events against the bytes read from a push stream. A start launches one
 * reader thread, which appends what it reads to received_ under mutex_, fires the steps whose byte
 * count is reached, then wakes the waiters on grew_. A stop clears running_ and joins that thread.
 * The factory gives each recogniser the same script and keeps a reference to it.
 */
#include "platform/speech/ScriptedRecognizer.h"

namespace pemu::speech {
namespace {

// Bounds the wait of each read, so the reader looks at running_ again soon after a stop.
constexpr std::chrono::milliseconds kReadSlice{5};

}  // namespace

ScriptedRecognizer::ScriptedRecognizer(SpeechConfig config, std::shared_ptr<PushAudioStream> stream,
                                       std::vector<Step> script, bool startFails)
    : config_(std::move(config)),
      stream_(std::move(stream)),
      script_(std::move(script)),
      startFails_(startFails) {}

ScriptedRecognizer::~ScriptedRecognizer() {
  running_ = false;
  if (reader_.joinable()) reader_.join();
}

void ScriptedRecognizer::Connect(RecognizerEvents events) { events_.Connect(std::move(events)); }

void ScriptedRecognizer::DisconnectAll() { events_.DisconnectAll(); }

bool ScriptedRecognizer::StartContinuousRecognition() {
  ++starts_;
  if (startFails_ || running_ || !stream_) return false;
  if (reader_.joinable()) reader_.join();
  // Set before the thread exists, since ReadStream leaves its loop at once when this is false.
  running_ = true;
  reader_ = std::thread(&ScriptedRecognizer::ReadStream, this);
  return true;
}

void ScriptedRecognizer::StopContinuousRecognition() {
  ++stops_;
  {
    // Changed under the mutex, so that a waiter cannot test its condition, miss the notification
    // and then sleep on.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  grew_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void ScriptedRecognizer::Fire(const Event& event) {
  switch (event.kind) {
    case Event::Kind::kRecognizing: events_.Recognizing(event.result); break;
    case Event::Kind::kRecognized: events_.Recognized(event.result); break;
    case Event::Kind::kCanceled: events_.Canceled(event.cancellation); break;
    case Event::Kind::kSessionStopped: events_.SessionStopped(); break;
  }
}

std::vector<std::uint8_t> ScriptedRecognizer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedRecognizer::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

// BytesWritten is asked again at each test, so audio written during the wait moves the target.
bool ScriptedRecognizer::WaitForResults(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A stopped recogniser delivers nothing more.
  return grew_.wait_for(lock, limit,
                        [&] { return !running_ || received_.size() >= stream_->BytesWritten(); });
}

void ScriptedRecognizer::ReadStream() {
  std::size_t next = 0;  // the first step not yet fired
  std::uint8_t chunk[4096];
  while (running_) {
    PushAudioStream::ReadInfo info;
    const std::size_t n = stream_->Read(chunk, sizeof chunk, kReadSlice, &info);
    std::size_t total;
    {
      std::lock_guard lock(mutex_);
      received_.insert(received_.end(), chunk, chunk + n);
      total = received_.size();
    }
    // Steps fire in script order, so one with a high count holds back those after it. With counts
    // 100 and 300, a first read of 400 bytes fires both; a count of 0 fires even before a byte has
    // come.
    for (; next < script_.size() && script_[next].afterBytes <= total; ++next) {
      Event event = script_[next].event;
      event.result.tag = info.tag;
      Fire(event);
    }
    if (n > 0) grew_.notify_all();  // after the events of these bytes
    // An empty read may only mean that the slice ran out, so the stream is asked for its end as
    // well.
    if (n == 0 && stream_->Ended()) break;
  }
}

ScriptedRecognizerFactory::ScriptedRecognizerFactory(std::vector<ScriptedRecognizer::Step> script,
                                                     bool startFails)
    : script_(std::move(script)), startFails_(startFails) {}

// The returned function holds this, so the factory object must outlive it.
RecognizerFactory ScriptedRecognizerFactory::Factory() {
  return [this](const SpeechConfig& config, std::shared_ptr<PushAudioStream> stream) {
    auto recognizer =
        std::make_shared<ScriptedRecognizer>(config, std::move(stream), script_, startFails_);
    std::lock_guard lock(mutex_);
    created_.push_back(recognizer);
    return recognizer;
  };
}

std::vector<std::shared_ptr<ScriptedRecognizer>> ScriptedRecognizerFactory::Created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace pemu::speech
