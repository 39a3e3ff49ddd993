// Speed change cost, queue reading throughput and the wake-up latency of a
// waiting reader.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AdjustSpeed.h"
#include "audio/GuardedBufferVector.h"
#include "audio/GuardedBufferVectorIterator.h"
#include "platform/base/SampleRate.h"

namespace {

constexpr unsigned kRate = pemu::kSampleRate;

// A voiced sound with a gliding pitch and a few harmonics, like a tutor's
// sentence in its spectrum if not in its words.
std::vector<short> Voice(size_t seconds) {
  std::vector<short> s(seconds * kRate);
  double phase = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double f0 = 160 + 40 * std::sin(2 * M_PI * 0.7 * i / kRate);
    phase += 2 * M_PI * f0 / kRate;
    s[i] = static_cast<short>(4000 * std::sin(phase) + 2000 * std::sin(2 * phase) + 1000 * std::sin(3 * phase));
  }
  return s;
}

// Milliseconds per second of input; args: seconds, speed x 100.
void BM_AdjustSpeed(benchmark::State& state) {
  const size_t seconds = state.range(0);
  const double speed = state.range(1) / 100.0;
  const std::vector<short> in = Voice(seconds);
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t count = 0;
    std::unique_ptr<short[]> out(AdjustSpeed(in.data(), in.size(), kRate, speed, count));
    benchmark::DoNotOptimize(out.get());
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_s_input"] = ms / (static_cast<double>(state.iterations()) * seconds);
}
BENCHMARK(BM_AdjustSpeed)
    ->ArgsProduct({{3, 10, 30}, {50, 70, 80, 125, 150, 200}})
    ->Unit(benchmark::kMillisecond);

// Samples read per second through an iterator over a complete queue of
// 2048-sample buffers (one minute of sound).
void BM_ReaderThroughput(benchmark::State& state) {
  CGuardedBufferVector queue;
  const std::vector<short> block(2048, 1);
  for (unsigned k = 0; k < 60 * kRate / 2048; ++k) {
    auto* buffer = new CWaveBuffer;
    buffer->CopyBuffer(reinterpret_cast<const BYTE*>(block.data()), 4096);
    queue.AddTail(buffer);
  }
  queue.SetNoMoreBufferToAdd(true);
  int64_t samples = 0;
  for (auto _ : state) {
    CGuardedBufferVectorIterator it(&queue);
    short s;
    int sum = 0;
    while (it.GetNextData(s)) {
      sum += s;
      ++samples;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderThroughput)->Unit(benchmark::kMillisecond);

// Time from AddTail until a reader waiting in GetNextData has the sample.
void BM_AddTailToWaitingReader(benchmark::State& state) {
  CGuardedBufferVector queue;
  const short one = 1;
  std::mutex mutex;
  std::condition_variable cv;
  bool readerWaiting = false;
  std::chrono::steady_clock::time_point woke;
  int rounds = 0;
  auto* first = new CWaveBuffer;
  first->CopyBuffer(reinterpret_cast<const BYTE*>(&one), 2);
  queue.AddTail(first);  // the reader's iterator starts on it
  std::thread reader([&] {
    CGuardedBufferVectorIterator it(&queue);
    short s;
    it.GetNextData(s);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        readerWaiting = true;
      }
      cv.notify_all();
      if (!it.GetNextData(s)) return;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      woke = now;
      ++rounds;
      cv.notify_all();
    }
  });
  int sent = 0;
  for (auto _ : state) {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return readerWaiting; });
      readerWaiting = false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it block
    auto* buffer = new CWaveBuffer;
    buffer->CopyBuffer(reinterpret_cast<const BYTE*>(&one), 2);
    const auto start = std::chrono::steady_clock::now();
    queue.AddTail(buffer);
    ++sent;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return rounds == sent; });
    state.SetIterationTime(std::chrono::duration<double>(woke - start).count());
  }
  queue.SetNoMoreBufferToAdd(true);
  reader.join();
}
BENCHMARK(BM_AddTailToWaitingReader)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
