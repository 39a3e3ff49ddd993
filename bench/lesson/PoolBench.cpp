// The sentence pool and its playback helper:
// - PlayWaveBuffer's start time for a 10 s tutor at speeds 1.0, 0.7 and 0.25
//   (copy, speed change, hand-over to the player); goal under 100 ms at 0.7
//   on 2 cores.
// - Preloading a 100 MB package of 200 sentences over loopback: the peak
//   memory above the baseline (counter peak_MB); goal under 16 MB.
// - Preloading a 12 KB package whose one 4 KiB sentence serves 3000 indexes:
//   the time and the bytes the process wrote (counter written_KB, from
//   /proc/self/io); goal: the sentence's bytes written about once.
// - Preloading a package of 1 and of 5 16-byte entries that each name every
//   index 0-32766: goal, 5 entries in about the time of 1 (one name per
//   index, whatever the package).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/lesson/WavePlayback.h"
#include "app/lesson/ZwvPool.h"
#include "audio/WaveOut.h"
#include "platform/base/Text.h"
#include "tests/lesson/LessonScratch.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/PackageBuilder.h"

namespace {

// A field of /proc/self/status in kB.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// A field of /proc/self/io in bytes.
long long IoBytes(const char* field) {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

void BM_PlayWaveBufferStart(benchmark::State& state) {
  const float speed = static_cast<float>(state.range(0)) / 100.0f;
  LessonScratch scratch;
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> tutor(10 * 22050);
  for (size_t i = 0; i < tutor.size(); ++i) {
    tutor[i] = static_cast<int16_t>(6000 * std::sin(i * 0.07) + noise(random));
  }
  CWaveOut player;
  const auto n = static_cast<unsigned>(tutor.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        PlayWaveBuffer(&player, tutor.data(), n, 0, static_cast<int>(n), speed));
    state.PauseTiming();
    player.Stop();
    state.ResumeTiming();
  }
  state.SetLabel("speed " + std::to_string(speed).substr(0, 4));
}
BENCHMARK(BM_PlayWaveBufferStart)->Arg(100)->Arg(70)->Arg(25)->Unit(benchmark::kMillisecond);

// Serves one file from disk in pieces, so the server holds none of it.
class FileServer {
 public:
  explicit FileServer(std::string path) : path_(std::move(path)) {
    server_.Get("/lesson/pack.vdas", [this](const httplib::Request&, httplib::Response& response) {
      const auto size =
          static_cast<size_t>(std::ifstream(path_, std::ios::ate | std::ios::binary).tellg());
      response.set_content_provider(
          size, "application/octet-stream",
          [path = path_](size_t offset, size_t length, httplib::DataSink& sink) {
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::vector<char> piece(std::min<size_t>(length, 64 * 1024));
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            sink.write(piece.data(), static_cast<size_t>(in.gcount()));
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  std::wstring Url() const {
    return pemu::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + "/lesson/pack.vdas");
  }

 private:
  std::string path_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_PreloadPackage(benchmark::State& state) {
  constexpr int kSentences = 200;
  constexpr size_t kSentenceBytes = 100'000'000 / kSentences;
  LessonScratch scratch;
  const std::string packagePath = scratch.Path("pack.vdas");
  {
    // Written entry by entry: the benchmark itself holds one sentence at a time.
    std::ofstream out(packagePath, std::ios::binary);
    const std::string header = PackageBuilder().FileCount(kSentences).Bytes();
    out << header;
    std::string sentence(kSentenceBytes, '\0');
    for (int i = 0; i < kSentences; ++i) {
      sentence.assign(kSentenceBytes, static_cast<char>(i));
      const std::string entry = PackageBuilder().Entry(sentence, {static_cast<int16_t>(i)}).Bytes();
      out.write(entry.data() + 5, static_cast<std::streamsize>(entry.size() - 5));
    }
  }
  FileServer server(packagePath);
  CZwvPool pool;
  double peakMb = 0.0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
    const long baseline = StatusKb("VmRSS:");
    int failIndex = 0;
    if (pool.PreLoadPackedSentences({server.Url()}, kSentences, failIndex) != 0) {
      state.SkipWithError("the preload failed");
      break;
    }
    peakMb = std::max(peakMb, (StatusKb("VmHWM:") - baseline) / 1024.0);
  }
  state.counters["peak_MB"] = peakMb;
}
BENCHMARK(BM_PreloadPackage)->Unit(benchmark::kMillisecond)->Iterations(2);

// Sentence indexes 0 to count - 1, as a package entry names them.
std::vector<int16_t> FirstIndexes(int count) {
  std::vector<int16_t> indexes(static_cast<size_t>(count));
  std::iota(indexes.begin(), indexes.end(), int16_t{0});
  return indexes;
}

void BM_PreloadSharedSentence(benchmark::State& state) {
  constexpr int kIndexes = 3000;
  LessonScratch scratch;
  LessonServer server;
  const std::vector<int16_t> indexes = FirstIndexes(kIndexes);
  server.Put("/lesson/shared.vdas", PackageBuilder().Entry(std::string(4096, 's'), indexes).Bytes());
  CZwvPool pool;
  long long written = 0;
  for (auto _ : state) {
    const long long before = IoBytes("wchar:");
    int failIndex = 0;
    if (pool.PreLoadPackedSentences({server.Url("/lesson/shared.vdas")}, kIndexes, failIndex) != 0) {
      state.SkipWithError("the preload failed");
      break;
    }
    written = IoBytes("wchar:") - before;
  }
  state.counters["written_KB"] = static_cast<double>(written) / 1024.0;
}
BENCHMARK(BM_PreloadSharedSentence)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PreloadEntriesNamingEveryIndex(benchmark::State& state) {
  constexpr int kIndexes = 32767;
  LessonScratch scratch;
  LessonServer server;
  const std::vector<int16_t> indexes = FirstIndexes(kIndexes);
  PackageBuilder package;
  for (int e = 0; e < state.range(0); ++e) package.Entry(std::string(16, 'a' + e), indexes);
  server.Put("/lesson/every.vdas", package.Bytes());
  CZwvPool pool;
  for (auto _ : state) {
    int failIndex = 0;
    if (pool.PreLoadPackedSentences({server.Url("/lesson/every.vdas")}, kIndexes, failIndex) != 0) {
      state.SkipWithError("the preload failed");
      break;
    }
  }
  state.SetLabel(std::to_string(state.range(0)) + " entries");
}
BENCHMARK(BM_PreloadEntriesNamingEveryIndex)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
