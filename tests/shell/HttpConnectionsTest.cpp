// The local servers under many, slow and pipelining clients, on loopback with
// raw sockets: what a page, a stalled browser or a local tool may send.
#include "app/shell/core/HttpConnections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/KivoHttpServer.h"
#include "tests/shell/LoopbackHttp.h"
#include "tests/shell/ShellTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on any free port that echoes each command, after delayMs for the
// command "slow".
struct EchoServer {
  explicit EchoServer(HttpServerOptions options = {}, int delayMs = 0) {
    options.firstPort = 0;
    options.allowedOrigins = std::vector<std::string>{"https://lessons.example.org"};
    server = std::make_unique<KivoHttpServer>(options, [&](int) {
      auto fake = std::make_unique<FakeHandler>([delayMs](const std::wstring& command) {
        return FakeHandler::Answer{L"<R>" + command + L"</R>", command == L"slow" ? delayMs : 0};
      });
      handler = fake.get();
      return fake;
    });
  }
  int port() const { return server->Port(); }
  std::string Get(const std::string& command, const std::string& connection = "keep-alive") const {
    return "GET /?cb&" + command + "&_=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) +
           "\r\nConnection: " + connection + "\r\n\r\n";
  }

  FakeHandler* handler = nullptr;
  std::unique_ptr<KivoHttpServer> server;
};

// The responses in text, in order.
std::vector<std::string> SplitResponses(std::string text) {
  std::vector<std::string> responses;
  while (IsWholeResponse(text)) {
    const size_t end = text.find("\r\n\r\n");
    const size_t field = text.find("Content-Length: ");
    const size_t length = field < end ? std::stoul(text.substr(field + 16)) : 0;
    responses.push_back(text.substr(0, end + 4 + length));
    text.erase(0, end + 4 + length);
  }
  return responses;
}

// Slow clients hold a socket, not a thread: with 200 of them open, half
// trickling header lines and half trickling a body, each line or byte 0.5 s
// apart, a command is answered at once; and none of them is let stay longer
// than the time a request may take to arrive (2 s here).
TEST(HttpConnectionsTest, SlowClientsNeitherStarveOthersNorStay) {
  EchoServer echo({.connections = {.requestTime = 2s}});
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(echo.port()));
    ASSERT_TRUE(slow.back()->connected());
    const std::string host = "Host: localhost:" + std::to_string(echo.port()) + "\r\n";
    slow.back()->Send(i % 2 ? "GET /?cb&x&_=1 HTTP/1.1\r\n" + host
                            : "POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n");
  }
  std::vector<bool> closed(kSlow, false);
  int round = 0;
  for (; round < 8; ++round) {  // 4 s at most
    RawClient probe(echo.port());
    const std::string answer = probe.Send(echo.Get("IS_ALIVE", "close")) ? probe.ReadResponse(5s) : std::string();
    EXPECT_EQ(StatusOf(answer), 200) << "round " << round;
    EXPECT_EQ(BodyOf(answer), "cb({\"value\":\"<R>IS_ALIVE</R>\"})");

    for (int i = 0; i < kSlow; ++i) {
      if (!closed[i]) closed[i] = slow[i]->ClosedByServer(0ms) || !slow[i]->Send(i % 2 ? "X-Slow: 1\r\n" : "x");
    }
    if (std::count(closed.begin(), closed.end(), false) == 0) break;
    std::this_thread::sleep_for(500ms);
  }
  for (int i = 0; i < kSlow; ++i) EXPECT_TRUE(closed[i] || slow[i]->ClosedByServer(5s)) << i;
  EXPECT_TRUE(echo.handler->commands().size() >= 1);
  for (const std::wstring& command : echo.handler->commands()) EXPECT_EQ(command, L"IS_ALIVE");
}

// At the connection limit a new client is served and the connection that has
// waited longest for its request makes room; it is told so with a 503 before
// it is closed, not dropped without a word.
TEST(HttpConnectionsTest, TheOldestWaitingConnectionMakesRoom) {
  EchoServer echo({.connections = {.maxConnections = 8}});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(echo.port()));
    silent.back()->Send("GET /?cb&x");  // a request begun, never finished
    std::this_thread::sleep_for(20ms);
  }
  RawClient fresh(echo.port());
  ASSERT_TRUE(fresh.Send(echo.Get("IS_ALIVE", "close")));
  EXPECT_EQ(StatusOf(fresh.ReadResponse()), 200);
  const std::string shed = silent[0]->ReadResponse(5s);
  EXPECT_EQ(StatusLineOf(shed), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_NE(shed.find("\r\nConnection: close\r\n"), std::string::npos) << shed;
  EXPECT_TRUE(silent[0]->ClosedByServer(5s));
  EXPECT_FALSE(silent[7]->ClosedByServer(200ms));
}

// A client that pipelines requests without end, each refused at once by the
// loop itself (the costliest kind: nothing waits for the command thread),
// while it reads its answers at full speed, slowly or not at all.
class GreedyClient {
 public:
  enum class Reading { kFast, kSlow, kNone };

  GreedyClient(int port, std::string request, std::size_t total, Reading reading)
      : client_(port), request_(std::move(request)), total_(total) {
    sender_ = std::thread([this] { SendAll(); });
    if (reading != Reading::kNone) reader_ = std::thread([this, reading] { ReadAll(reading == Reading::kSlow); });
  }
  ~GreedyClient() {
    stop_ = true;
    client_.Shutdown();  // a sender or reader blocked in the socket returns
    sender_.join();
    if (reader_.joinable()) reader_.join();
  }
  std::size_t sent() const { return sent_; }

 private:
  void SendAll() {
    std::string batch;
    while (batch.size() < (1u << 20)) batch += request_;
    while (!stop_ && sent_ < total_ && client_.Send(batch)) sent_ += batch.size();
  }
  void ReadAll(bool slow) {
    while (!stop_ && client_.Receive(slow ? 4096 : 1 << 16) > 0) {
      if (slow) std::this_thread::sleep_for(10ms);
    }
  }

  RawClient client_;
  const std::string request_;
  const std::size_t total_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread sender_;
  std::thread reader_;
};

// One connection pipelining 20 MB of small requests holds up nobody: a fresh
// IS_ALIVE on another connection is answered meanwhile, well within the hang
// guard of 2 s, however the greedy client reads its answers.
TEST(HttpConnectionsTest, AGreedyPipelinerHoldsUpNoOne) {
  EchoServer echo;
  const std::string request = "GET /?a-b&x&_=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(echo.port()) + "\r\n\r\n";
  const struct {
    const char* name;
    GreedyClient::Reading reading;
  } cases[] = {{"reading fast", GreedyClient::Reading::kFast},
               {"reading slowly", GreedyClient::Reading::kSlow},
               {"not reading", GreedyClient::Reading::kNone}};
  for (const auto& c : cases) {
    GreedyClient greedy(echo.port(), request, 20u << 20, c.reading);
    for (int wait = 0; wait < 500 && greedy.sent() < (1u << 20); ++wait) std::this_thread::sleep_for(10ms);
    std::vector<double> waits;
    for (int probe = 0; probe < 5; ++probe) {
      const Clock::time_point start = Clock::now();
      RawClient fresh(echo.port());
      const std::string answer = fresh.Send(echo.Get("IS_ALIVE", "close")) ? fresh.ReadResponse(2s) : "";
      EXPECT_EQ(BodyOf(answer), "cb({\"value\":\"<R>IS_ALIVE</R>\"})") << c.name << ", probe " << probe;
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(50ms);
    }
    std::sort(waits.begin(), waits.end());
    std::printf("greedy pipeliner %s (%zu MB sent): IS_ALIVE in %.1f ms median, %.1f ms at most\n", c.name,
                greedy.sent() >> 20, waits[2], waits.back());
  }
}

// Pipelined requests on one connection are all answered, in their order,
// the answers after a held one included.
TEST(HttpConnectionsTest, PipelinedRequestsAreAnsweredInOrder) {
  EchoServer echo({}, 200);
  RawClient client(echo.port());
  std::vector<std::string> commands;
  std::string requests;
  for (int i = 0; i < 20; ++i) {
    commands.push_back(i == 5 ? "slow" : std::to_string(i));
    requests += echo.Get(commands.back(), i == 19 ? "close" : "keep-alive");
  }
  ASSERT_TRUE(client.Send(requests));
  const std::vector<std::string> responses = SplitResponses(
      client.ReadUntil([](const std::string& text) { return SplitResponses(text).size() == 20; }));
  ASSERT_EQ(responses.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(StatusOf(responses[i]), 200) << i;
    EXPECT_EQ(BodyOf(responses[i]), "cb({\"value\":\"<R>" + commands[i] + "</R>\"})") << i;
  }
  EXPECT_NE(responses[19].find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.ClosedByServer(5s));
}

// The threads of this process, the server's included.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A server has two threads, its event loop and its command thread, however
// many answers it holds: no thread waits for a reply.
TEST(HttpConnectionsTest, HeldAnswersTakeNoThreads) {
  const std::size_t before = ThreadCount();
  EchoServer echo({}, 500);
  EXPECT_EQ(ThreadCount(), before + 2);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<RawClient>(echo.port()));
    ASSERT_TRUE(clients.back()->Send(echo.Get("slow", "close")));
  }
  ASSERT_TRUE(echo.handler->WaitForCommands(32));
  EXPECT_EQ(ThreadCount(), before + 2);  // 32 answers held
  for (auto& client : clients) EXPECT_EQ(BodyOf(client->ReadResponse()), "cb({\"value\":\"<R>slow</R>\"})");
}

// A TLS client on 127.0.0.1 that trusts any certificate (the server's
// certificate is not what these tests are about).
class TlsClient {
 public:
  explicit TlsClient(int port) : context_(SSL_CTX_new(TLS_client_method())) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackV4(port);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // Ends the sending side: with the TLS close alert first, or with the TCP
  // half-close alone, as a client that does not bother with the alert.
  void CloseSending(bool alert) {
    if (alert) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Everything the server sends until it closes (or 10 s pass without a byte).
  std::string ReadAll() {
    std::string received;
    char buffer[4096];
    for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    return received;
  }

 private:
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

class TlsConnectionsTest : public ShellTest {};

// Over TLS as over plain HTTP, pipelined requests followed by the end of the
// client's sending are all answered in order, then the connection closes.
TEST_F(TlsConnectionsTest, PipelinedRequestsBeforeAHalfCloseAreAnswered) {
  EchoServer echo({.secure = true});
  ASSERT_TRUE(CertificatePair::ForPort(echo.port()).Make(std::chrono::seconds(-60), std::chrono::hours(24)));
  for (const bool alert : {false, true}) {
    TlsClient client(echo.port());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Send(echo.Get(std::to_string(i))));
    client.CloseSending(alert);
    const std::vector<std::string> responses = SplitResponses(client.ReadAll());
    ASSERT_EQ(responses.size(), 20u) << "close alert " << alert;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(BodyOf(responses[i]), "cb({\"value\":\"<R>" + std::to_string(i) + "</R>\"})") << i;
    }
  }
}

// A client that closes its sending side after the request (HTTP/1.0 tools,
// `nc -N`) still gets its answer, whether the command is answered at once or
// after a delay; a POST body that arrives in pieces is joined.
TEST(HttpConnectionsTest, HalfClosedClientsGetTheirAnswer) {
  EchoServer echo({}, 300);
  const std::string host = "Host: localhost:" + std::to_string(echo.port()) + "\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    const char* body;
  } cases[] = {
      {"GET", {echo.Get("IS_ALIVE")}, "cb({\"value\":\"<R>IS_ALIVE</R>\"})"},
      {"delayed GET", {echo.Get("slow")}, "cb({\"value\":\"<R>slow</R>\"})"},
      {"POST in pieces", {"POST / HTTP/1.1\r\n" + host, "Content-Length: 8\r\n\r\n", "IS_", "ALIVE"},
       "({\"value\":\"<R>IS_ALIVE</R>\"})"},
      {"HTTP/1.0", {"GET /?cb&v10&_ HTTP/1.0\r\n" + host + "\r\n"}, "cb({\"value\":\"<R>v10</R>\"})"},
  };
  for (const auto& c : cases) {
    RawClient client(echo.port());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    client.CloseSending();
    const std::string response = client.ReadResponse();
    EXPECT_EQ(StatusOf(response), 200) << c.name;
    EXPECT_EQ(BodyOf(response), c.body) << c.name;
    EXPECT_TRUE(client.ClosedByServer(5s)) << c.name;
  }
}

// When the loop cannot wait for its sockets any more (poll fails: here the
// descriptor limit falls below the number of sockets it waits on) the server
// stops serving, and says so to new clients at once by refusing their
// connections, instead of leaving them waiting in the listen backlog.
TEST(HttpConnectionsTest, AServerThatStopsServingRefusesNewClients) {
  constexpr int kLimit = 64;
  constexpr int kOpen = 80;  // the loop waits on more sockets than kLimit
  EchoServer echo({.connections = {.maxConnections = 2 * kOpen}});
  // Low descriptors kept free under the limit, for this process and the
  // sanitizers while the limit holds.
  std::vector<int> spare;
  for (int i = 0; i < 8; ++i) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_LT(*std::max_element(spare.begin(), spare.end()), kLimit);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < kOpen; ++i) {
    open.push_back(std::make_unique<RawClient>(echo.port()));
    ASSERT_TRUE(open.back()->Send(echo.Get("IS_ALIVE")));
    ASSERT_EQ(StatusOf(open.back()->ReadResponse()), 200);  // taken: the loop waits on it
  }
  for (int fd : spare) ::close(fd);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  open[0]->Send("G");  // wakes the loop, whose next poll fails
  const bool closed = open[0]->ClosedByServer(5s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(closed);

  RawClient fresh(echo.port());
  EXPECT_FALSE(fresh.connected()) << "a new client waits in the backlog of a server that no longer serves";
}

// A command that ran but whose answer could not be sent leaves a note in the log.
class ReplyLostTest : public ShellTest {};

TEST_F(ReplyLostTest, AnAnswerThatCannotBeSentIsLogged) {
  EchoServer echo({}, 500);
  RawClient client(echo.port());
  ASSERT_TRUE(client.Send(echo.Get("slow")));
  ASSERT_TRUE(echo.handler->WaitForCommands(1));
  client.Reset();
  const std::string note = "App to Web not sent (the connection was gone): cb({\"value\":\"<R>slow</R>\"})";
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::vector<std::string> lines = LogLines();
    logged = std::find(lines.begin(), lines.end(), note) != lines.end();
  }
  EXPECT_TRUE(logged);
}

}  // namespace
