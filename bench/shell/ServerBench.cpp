// The local servers under load: IS_ALIVE over a new connection each time, as
// the page's probes arrive, from 1, 16, 64 and 256 clients at once, on the
// plain and the secure port. Counters: requests per second over the run, the
// 99th percentile of a request's time from connect to the server's close
// (p99_ms), and the requests that were not answered 200 (errors); goal: no
// errors. The handler answers at once, so the figures are the servers' own.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/KivoHttpServer.h"
#include "tests/support/ScratchFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

class IsAliveHandler : public PageCommandHandler {
 public:
  explicit IsAliveHandler(int port) : port_(port) {}
  std::wstring HandleCommand(std::wstring, std::int32_t* delayMs) override {
    *delayMs = 0;
    return L"<FlashGame APReturn='IS_ALIVE' Port='" + std::to_wstring(port_) + L"' ProcessID='1' />";
  }
  void StopAll() override {}

 private:
  int port_;
};

// A server on a free port with its certificate in a scratch data folder.
struct BenchServer {
  explicit BenchServer(bool secure) {
    ::setenv("HOME", folder.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.Path("data").c_str(), 1);
    ::setenv("PEMU_SETTINGS", "/dev/null", 1);
    HttpServerOptions options;
    options.firstPort = 0;
    options.secure = secure;
    options.allowedOrigins = std::vector<std::string>{"https://lessons.example"};
    server = std::make_unique<KivoHttpServer>(options, [](int port) { return std::make_unique<IsAliveHandler>(port); });
    if (secure) CertificatePair::ForPort(server->Port()).Make(-std::chrono::seconds(60), std::chrono::hours(24));
  }
  ScratchFolder folder;
  std::unique_ptr<KivoHttpServer> server;
};

// One IS_ALIVE on a new connection, read until the server closes it; true
// when it was answered 200.
bool IsAlive(int port, SSL_CTX* tls) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /?cb&%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E&_=1 HTTP/1.1\r\nHost: localhost:" +
                                std::to_string(port) +
                                "\r\nOrigin: https://lessons.example\r\nConnection: close\r\n\r\n";
    char buffer[4096];
    if (tls != nullptr) {
      SSL* ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
      }
      SSL_free(ssl);
    } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// Arguments: secure (0, 1), clients at once, requests in all.
void BM_IsAlive(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  const int clients = static_cast<int>(state.range(1));
  const int total = static_cast<int>(state.range(2));
  BenchServer bench(secure);
  SSL_CTX* tls = secure ? SSL_CTX_new(TLS_client_method()) : nullptr;
  std::vector<double> times(total);
  std::atomic<int> next{0}, errors{0};
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < total;) {
          const Clock::time_point asked = Clock::now();
          if (!IsAlive(bench.server->Port(), tls)) ++errors;
          times[i] = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  std::sort(times.begin(), times.end());
  state.counters["req/s"] = total / seconds;
  state.counters["p99_ms"] = times[static_cast<std::size_t>(total * 0.99)];
  state.counters["errors"] = errors.load();
  if (tls != nullptr) SSL_CTX_free(tls);
}

BENCHMARK(BM_IsAlive)
    ->ArgNames({"tls", "clients", "requests"})
    ->Args({0, 1, 2000})
    ->Args({0, 16, 4000})
    ->Args({0, 64, 4000})
    ->Args({0, 256, 5000})
    ->Args({1, 1, 500})
    ->Args({1, 16, 1000})
    ->Args({1, 64, 1000})
    ->Args({1, 256, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
