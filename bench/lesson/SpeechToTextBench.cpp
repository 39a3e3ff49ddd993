// Speech to text: what streaming costs a window of the end-pointing loop
// (goal: 50 us per push write), and how long after the end of a phrase its
// Recognized event comes from a REST service on loopback (goal: 100 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/SampleRate.h"
#include "platform/speech/PushAudioStream.h"
#include "platform/speech/RestRecognizer.h"
#include "tests/speech/FakeSpeechService.h"
#include "tests/support/TestSound.h"

namespace {

using namespace std::chrono_literals;
using pemu::speech::PushAudioStream;

constexpr int kRate = pemu::kSampleRate;
constexpr size_t kWindowBytes = 440;  // the 220 new samples of a window

// 220 Hz with no zero sample, as the stream's bytes.
std::vector<uint8_t> Tone(double seconds) {
  std::vector<short> samples =
      testsound::Samples({.hz = 220, .amplitude = 9000}, static_cast<size_t>(seconds * kRate));
  for (short& s : samples) s |= 1;
  return testsound::Bytes(samples);
}

// Push writes of a second of windows (100; the time shown is theirs) while a backend reads the stream
// as the REST recogniser does (8 KiB reads, 20 ms waits); the stream is
// drained between seconds, outside the clock, so that no write is dropped.
void BM_PushWrite(benchmark::State& state) {
  constexpr int kWindows = 100;
  auto stream = std::make_shared<PushAudioStream>();
  std::atomic<bool> reading{true};
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    uint8_t chunk[8192];
    while (reading) read += stream->Read(chunk, sizeof chunk, 20ms);
  });
  const std::vector<uint8_t> window(kWindowBytes, 7);
  int64_t dropped = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindows; ++i) {
      if (!stream->Write(window.data(), window.size(), 1)) ++dropped;
    }
    state.PauseTiming();
    while (read < stream->BytesWritten()) std::this_thread::yield();
    state.ResumeTiming();
  }
  reading = false;
  reader.join();
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations() * kWindows);  // writes per second
  // The figure to hold against the goal: seconds per window's write.
  state.counters["window"] = benchmark::Counter(static_cast<double>(state.iterations() * kWindows),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The events a recogniser delivers, as the detection object receives them.
class Recognized {
 public:
  pemu::speech::RecognizerEvents Events() {
    return {.recognized = [this](const pemu::speech::RecognitionResult&) { Count(); },
            .canceled = [this](const pemu::speech::Cancellation&) { Count(); }};
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }

 private:
  void Count() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// From the second of silence that ends a phrase to its Recognized event: the
// rest of the body, the service's answer (at once, on loopback) and the
// event. The phrase's speech is streamed before the clock starts.
void BM_EndOfPhraseToRecognized(benchmark::State& state) {
  FakeSpeechService service;
  auto stream = std::make_shared<PushAudioStream>();
  pemu::speech::RestRecognizer::Options options;
  options.endpoint = service.Endpoint();
  pemu::speech::RestRecognizer recognizer({"0123456789abcdef0123456789abcdef", "westus", "en-US"}, stream,
                                          options);
  Recognized events;
  recognizer.Connect(events.Events());
  if (!recognizer.StartContinuousRecognition()) {
    state.SkipWithError("the recogniser does not start");
    return;
  }
  const std::vector<uint8_t> speech = Tone(1.0);
  const std::vector<uint8_t> silence(2 * kRate, 0);
  int phrases = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < speech.size(); at += kWindowBytes) stream->Write(speech.data() + at, kWindowBytes, 1);
    service.WaitForStarted(static_cast<size_t>(phrases) + 1);
    service.WaitForStreamed(44 + 32000 - 1024);  // the speech has gone out
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < silence.size(); at += kWindowBytes) stream->Write(silence.data() + at, kWindowBytes, 1);
    if (!events.WaitFor(++phrases)) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  recognizer.StopContinuousRecognition();
}
BENCHMARK(BM_EndOfPhraseToRecognized)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
