// The end-pointing loop's windows per second on an in-memory queue (it must
// keep pace with some 100 windows a second, on one core), and the cost of a
// recalibration with its rewrites of userpref.json.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/lesson/RTEndPointDetection.h"
#include "app/lesson/UserPref.h"
#include "audio/GuardedBufferVector.h"
#include "audio/GuardedBufferVectorIterator.h"
#include "platform/base/SampleRate.h"
#include "tests/support/ScratchFolder.h"

namespace {

constexpr unsigned kRate = pemu::kSampleRate;
constexpr size_t kBufferSamples = 2048;

// The benchmarks' own cache folder, holding userpref.json.
class BenchCache {
 public:
  BenchCache() {
    setenv("XDG_CACHE_HOME", folder_.path().c_str(), 1);
    std::filesystem::create_directories(folder_.Path("Pemu10"));
    WriteUserPref(kUserPrefFileName, 0, 1.0f);
    WriteUserPref(kUserPrefFileName, 1, 10000.0f);
    WriteUserPref(kUserPrefFileName, 2, 100.0f);
  }

 private:
  ScratchFolder folder_;
};

// A voiced sound with a gliding pitch over a faint noise floor: the end-pointer
// takes it as one long utterance.
std::vector<short> Voice(size_t seconds) {
  std::vector<short> s(seconds * kRate);
  double phase = 0;
  unsigned noise = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    const double f0 = 160 + 40 * std::sin(2 * M_PI * 0.7 * i / kRate);
    phase += 2 * M_PI * f0 / kRate;
    noise = noise * 1103515245u + 12345u;
    s[i] = static_cast<short>(9000 * std::sin(phase) + 4000 * std::sin(2 * phase) + (noise >> 24) - 128);
  }
  return s;
}

std::unique_ptr<CGuardedBufferVector> Queue(const std::vector<short>& samples) {
  auto queue = std::make_unique<CGuardedBufferVector>();
  for (size_t at = 0; at < samples.size(); at += kBufferSamples) {
    auto* buffer = new CWaveBuffer;
    const size_t n = std::min(kBufferSamples, samples.size() - at);
    buffer->CopyBuffer(reinterpret_cast<const BYTE*>(samples.data() + at), static_cast<DWORD>(2 * n));
    queue->AddTail(buffer);
  }
  queue->SetNoMoreBufferToAdd(true);
  return queue;
}

// One pass over 30 s of voice (3002 windows, the longest a take allows).
void BM_DetectEndPoints(benchmark::State& state) {
  BenchCache cache;
  const auto queue = Queue(Voice(31));
  CRTEndPointDetection detection;
  detection.SetMaxSeconds(30.0);
  detection.SetMaxPauseMs(600);
  size_t windows = 0;
  for (auto _ : state) {
    detection.InitDetection(queue.get(), 2);
    detection.TakeNewReader();
    CGuardedBufferVectorIterator begin, end;
    benchmark::DoNotOptimize(detection.DetectEndPoints(begin, end));
    windows += detection.GetWindowCount();
  }
  state.counters["windows"] = static_cast<double>(detection.GetWindowCount());
  state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectEndPoints)->Unit(benchmark::kMillisecond);

// A recalibration: percentiles, levels, and the preference file rewritten.
void BM_RecalibrateLevels(benchmark::State& state) {
  BenchCache cache;
  CRTEndPointDetection detection;
  detection.InitDetection(nullptr, 0);
  for (auto _ : state) {
    FrameLevelAnalyzer& analyzer = detection.Analyzer();
    analyzer.histogram[10] += 850;
    analyzer.histogram[150] += 150;
    analyzer.frameCount += 1000;
    detection.RecalibrateLevels();
  }
}
BENCHMARK(BM_RecalibrateLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
