/*
 * Holds the process-wide recogniser factory behind a mutex and delivers a backend's events. The
 * dispatcher calls each handler while holding the mutex that Connect also takes, so replacing the
 * handlers waits for a running one, and a handler that called Connect or DisconnectAll on its own
 * dispatcher would deadlock.
 */
#include "platform/speech/Recognizer.h"

#include <mutex>

namespace pemu::speech {
namespace {

std::mutex g_factoryMutex;
RecognizerFactory g_factory;

}  // namespace

RecognizerFactory InstallRecognizerFactory(RecognizerFactory factory) {
  std::lock_guard lock(g_factoryMutex);
  // After the swap the parameter holds the former factory, which is returned.
  std::swap(g_factory, factory);
  return factory;
}

std::shared_ptr<Recognizer> CreateRecognizer(const SpeechConfig& config,
                                             std::shared_ptr<PushAudioStream> stream) {
  // The factory is copied so that it runs without the lock and may itself install another.
  RecognizerFactory factory;
  {
    std::lock_guard lock(g_factoryMutex);
    factory = g_factory;
  }
  return factory ? factory(config, std::move(stream)) : nullptr;
}

void EventDispatcher::Connect(RecognizerEvents events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

void EventDispatcher::DisconnectAll() { Connect({}); }

void EventDispatcher::Recognizing(const RecognitionResult& result) {
  std::lock_guard lock(mutex_);
  if (events_.recognizing) events_.recognizing(result);
}

void EventDispatcher::Recognized(const RecognitionResult& result) {
  std::lock_guard lock(mutex_);
  if (events_.recognized) events_.recognized(result);
}

void EventDispatcher::Canceled(const Cancellation& cancellation) {
  std::lock_guard lock(mutex_);
  if (events_.canceled) events_.canceled(cancellation);
}

void EventDispatcher::SessionStopped() {
  std::lock_guard lock(mutex_);
  if (events_.sessionStopped) events_.sessionStopped();
}

}  // namespace pemu::speech
