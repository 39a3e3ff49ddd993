#include "app/shell/core/KivoHttpServer.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/shell/core/CommandGate.h"
#include "platform/notifier/Notifier.h"
#include "tests/shell/LoopbackHttp.h"

namespace {

using namespace std::chrono_literals;

const char kLessonOrigin[] = "https://lessons.example.org";
const char kPageSecret[] = "00112233445566778899aabbccddeeff";

// A server on any free port whose handler is a FakeHandler.
struct FakeServer {
  explicit FakeServer(HttpServerOptions options = {}, FakeHandler::Script script = nullptr) {
    if (options.firstPort == 50175) options.firstPort = 0;
    if (!options.allowedOrigins) options.allowedOrigins = std::vector<std::string>{kLessonOrigin};
    if (options.pageSecret.empty()) options.pageSecret = kPageSecret;
    server = std::make_unique<KivoHttpServer>(options, [&](int) {
      auto fake = std::make_unique<FakeHandler>(script);
      handler = fake.get();
      return fake;
    });
  }
  int port() const { return server->Port(); }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(10, 0);
    client.set_connection_timeout(5, 0);
    return client;
  }

  FakeHandler* handler = nullptr;
  std::unique_ptr<KivoHttpServer> server;
};

std::string Request(const std::string& line, int port, const std::string& headers = "") {
  return line + "\r\nHost: localhost:" + std::to_string(port) + "\r\n" + headers +
         "Connection: close\r\n\r\n";
}

TEST(KivoHttpServerTest, GetCarriesTheCommandBetweenTheAmpersands) {
  FakeServer fake;
  ASSERT_TRUE(fake.server->IsRunning());
  auto client = fake.Client();
  auto answer = client.Get("/?cbName&%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E&_=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(answer->body,
            "cbName({\"value\":\"<R>%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E</R>\"})");

  answer = client.Get("/?cbName");  // no '&': an empty command
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cbName({\"value\":\"<R></R>\"})");
  EXPECT_EQ(fake.handler->commands().back(), L"");
}

TEST(KivoHttpServerTest, PostCarriesTheCommandInItsBody) {
  FakeServer fake;
  const std::string command = "<FlashGame Action='LOG' Text='" + std::string(5000, 'x') + "' />";
  auto answer = fake.Client().Post("/", command, "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "({\"value\":\"<R>" + command + "</R>\"})");
  EXPECT_EQ(fake.handler->commands(), std::vector<std::wstring>{std::wstring(command.begin(), command.end())});
}

TEST(KivoHttpServerTest, RepliesAreValidJson) {
  FakeServer fake({}, [](const std::wstring&) {
    return FakeHandler::Answer{L"<FlashGame LineIdx='\"\\' />\u65e5", 0};
  });
  auto answer = fake.Client().Get("/?cb&x&_=1");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->body.rfind("cb(", 0), 0u);
  auto json = nlohmann::json::parse(answer->body.substr(3, answer->body.size() - 4));
  EXPECT_EQ(json.at("value").get<std::string>(), "<FlashGame LineIdx='\"\\' />\xe6\x97\xa5");
}

struct RefusedCase {
  const char* name;
  std::string request;  // {port} stands for the server's port
  int status;
};

std::string WithPort(std::string text, int port) {
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

TEST(KivoHttpServerTest, RequestsThatAreNotObeyed) {
  FakeServer fake;
  const std::string get = "GET /?cb&%3CFlashGame%2F%3E&_=1 HTTP/1.1\r\n";
  const std::string host = "Host: localhost:{port}\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const RefusedCase cases[] = {
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n" + end + "hello", 503},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + host + end, 503},
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "Origin: https://lessons.example.org\r\n" + end, 503},
      {"preflight from another site", "OPTIONS / HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" +
                                          "Access-Control-Request-Method: GET\r\n" + end, 503},
      {"preflight for PUT", "OPTIONS / HTTP/1.1\r\n" + host + "Origin: https://lessons.example.org\r\n" +
                                "Access-Control-Request-Method: PUT\r\n" + end, 503},
      {"preflight for another header", "OPTIONS / HTTP/1.1\r\n" + host +
                                           "Origin: https://lessons.example.org\r\n" +
                                           "Access-Control-Request-Method: POST\r\n" +
                                           "Access-Control-Request-Headers: x-pemu-page-secret,x-other\r\n" + end,
       503},
      {"preflight to another Host", "OPTIONS / HTTP/1.1\r\nHost: evil.example\r\n" +
                                        std::string("Origin: https://lessons.example.org\r\n") +
                                        "Access-Control-Request-Method: GET\r\n" + end, 503},
      {"HEAD", "HEAD /?cb&x&_ HTTP/1.1\r\n" + host + end, 503},
      {"Host of another site", get + "Host: evil.example\r\n" + end, 400},
      {"Host with another port", get + "Host: localhost:1\r\n" + end, 400},
      {"no Host", "GET /?cb&x&_ HTTP/1.0\r\n\r\n", 400},
      {"two Hosts", get + host + host + end, 400},
      {"other Origin", get + host + "Origin: https://evil.example\r\n" + end, 403},
      {"Origin null", get + host + "Origin: null\r\n" + end, 403},
      {"other Referer", get + host + "Referer: https://evil.example/page\r\n" + end, 403},
      {"cross-site, no Origin or Referer", get + host + "Sec-Fetch-Site: cross-site\r\n" + end, 403},
      {"typed by the user", get + host + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n" + end, 403},
      {"a navigation with the lesson Origin",
       get + host + "Origin: https://lessons.example.org\r\nSec-Fetch-Mode: navigate\r\n" + end, 403},
      {"another secret", get + host + "X-Pemu-Page-Secret: 00112233445566778899aabbccddeefe\r\n" + end, 403},
      {"callback <script>", "GET /?%3Cscript%3E&x&_ HTTP/1.1\r\n" + host + end, 400},
      {"callback <script> unencoded", "GET /?<script>&x&_ HTTP/1.1\r\n" + host + end, 400},
      {"POST without length", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n" + end +
                                  "5\r\nhello\r\n0\r\n\r\n", 411},
      {"POST without any length field", "POST / HTTP/1.1\r\n" + host + end, 411},
      {"POST chunked despite a length",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" + end + "hello", 411},
      {"GET chunked", "GET /?cb&x&_ HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n" + end + "0\r\n\r\n",
       411},
      {"PUT without length, method first", "PUT / HTTP/1.1\r\n" + host + end, 503},
      {"POST of another Origin without length, origin first",
       "POST / HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + end, 403},
      {"POST over 1 MiB", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n" + end +
                              std::string(1048577, 'x'), 413},
      {"POST over 1 MiB, expecting 100-continue",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\nExpect: 100-continue\r\n" + end, 413},
      {"request line over 8 KiB", "GET /?cb&" + std::string(8200, 'x') + "&_ HTTP/1.1\r\n" + host + end, 414},
  };
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(StatusOf(RawExchange(fake.port(), WithPort(c.request, fake.port()))), c.status) << c.name;
  }
  EXPECT_TRUE(fake.handler->commands().empty());
}

TEST(KivoHttpServerTest, RequestsThatAreObeyed) {
  FakeServer fake;
  const std::string get = "GET /?cb&x&_=1 HTTP/1.1\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* allowOrigin;
  } cases[] = {
      {"Host localhost", get + "Host: localhost:{port}\r\n" + end, nullptr},
      {"Host 127.0.0.1", get + "Host: 127.0.0.1:{port}\r\n" + end, nullptr},
      {"Host [::1]", get + "Host: [::1]:{port}\r\n" + end, nullptr},
      {"allowed Origin", get + "Host: localhost:{port}\r\nOrigin: https://lessons.example.org\r\n" + end,
       "https://lessons.example.org"},
      {"allowed Referer", get + "Host: localhost:{port}\r\nReferer: https://lessons.example.org/l/2\r\n" + end,
       nullptr},
      {"the page's JSONP, vouched for by the browser",
       get + "Host: localhost:{port}\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n" +
           "X-Pemu-Page-Secret: " + kPageSecret + "\r\n" + end,
       nullptr},
      {"POST of exactly 1 MiB", "POST / HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 1048576\r\n" +
                                    end + std::string(1048576, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    const std::string response = RawExchange(fake.port(), WithPort(c.request, fake.port()));
    EXPECT_EQ(StatusOf(response), 200) << c.name;
    const std::string echo = "Access-Control-Allow-Origin: " + std::string(c.allowOrigin ? c.allowOrigin : "");
    EXPECT_EQ(response.find(echo) != std::string::npos, c.allowOrigin != nullptr) << c.name;
    EXPECT_EQ(response.find("Access-Control-Allow-Origin: *"), std::string::npos) << c.name;
  }
  EXPECT_EQ(fake.handler->commands().size(), std::size(cases));
}

// A CORS-mode script of the page (<script crossorigin>, a module) carries the
// page secret, so the browser first asks leave with a preflight.
TEST(KivoHttpServerTest, ThePagesCorsModeScriptIsPreflightedThenServed) {
  FakeServer fake;
  const std::string preflight = RawExchange(
      fake.port(), Request("OPTIONS /?cb&x&_=1 HTTP/1.1", fake.port(),
                           "Origin: https://lessons.example.org\r\nAccess-Control-Request-Method: GET\r\n"
                           "Access-Control-Request-Headers: x-pemu-page-secret\r\n"));
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << preflight;
  for (const char* header : {"Access-Control-Allow-Origin: https://lessons.example.org\r\n",
                             "Access-Control-Allow-Methods: GET\r\n",
                             "Access-Control-Allow-Headers: X-Pemu-Page-Secret\r\n", "Vary: Origin\r\n"}) {
    EXPECT_NE(preflight.find(header), std::string::npos) << header << preflight;
  }
  EXPECT_TRUE(fake.handler->commands().empty());

  const std::string answer = RawExchange(
      fake.port(), Request("GET /?cb&x&_=1 HTTP/1.1", fake.port(),
                           "Origin: https://lessons.example.org\r\nSec-Fetch-Mode: cors\r\n"
                           "X-Pemu-Page-Secret: " + std::string(kPageSecret) + "\r\n"));
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.find("Access-Control-Allow-Origin: https://lessons.example.org\r\n"), std::string::npos);
  EXPECT_EQ(fake.handler->commands().size(), 1u);
}

TEST(KivoHttpServerTest, RequestLineUpTo8KiBFits) {
  FakeServer fake;
  // "GET " + target + " HTTP/1.1\r\n" just under 8192 bytes.
  const std::string target = "/?cb&" + std::string(8192 - 4 - 11 - 5 - 3 - 16, 'x') + "&_=1";
  const std::string response =
      RawExchange(fake.port(), Request("GET " + target + " HTTP/1.1", fake.port()));
  EXPECT_EQ(StatusOf(response), 200);
}

TEST(KivoHttpServerTest, AnswersOnIpv6Loopback) {
  FakeServer fake;
  const std::string response =
      RawExchange(fake.port(), Request("GET /?cb&x&_ HTTP/1.1", fake.port()), /*ipv6=*/true);
  if (response.empty()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(StatusOf(response), 200);
}

TEST(KivoHttpServerTest, DelayedAnswerWaitsWithoutBlockingOtherCommands) {
  FakeServer fake({}, [](const std::wstring& command) {
    return FakeHandler::Answer{L"<R>" + command + L"</R>", command == L"slow" ? 400 : 0};
  });
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  auto slow = std::async(std::launch::async, [&] {
    auto answer = fake.Client().Get("/?cb&slow&_=1");
    return std::make_pair(answer ? answer->body : std::string(), Clock::now());
  });
  ASSERT_TRUE(fake.handler->WaitForCommands(1));
  auto fast = fake.Client().Get("/?cb&fast&_=1");
  const Clock::time_point fastDone = Clock::now();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "cb({\"value\":\"<R>fast</R>\"})");
  auto [slowBody, slowDone] = slow.get();
  EXPECT_EQ(slowBody, "cb({\"value\":\"<R>slow</R>\"})");
  EXPECT_LT(fastDone, slowDone);
  EXPECT_GE(slowDone - start, 400ms);
}

TEST(KivoHttpServerTest, CommandsRunInArrivalOrderAndTheQueueIsBounded) {
  FakeServer fake;
  fake.handler->Hold();
  std::vector<std::future<int>> sent;
  auto send = [&](int i) {
    return std::async(std::launch::async, [&fake, i] {
      auto answer = fake.Client().Get("/?cb&" + std::to_string(i) + "&_");
      return answer ? answer->status : 0;
    });
  };
  sent.push_back(send(0));
  ASSERT_TRUE(fake.handler->WaitForCommands(1));  // taken, held by the handler
  for (int i = 1; i <= 64; ++i) {
    sent.push_back(send(i));
    for (int wait = 0; wait < 10000 && fake.server->QueuedCommands() < static_cast<size_t>(i); ++wait) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(fake.server->QueuedCommands(), static_cast<size_t>(i));
  }
  auto refused = fake.Client().Get("/?cb&65&_");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  fake.handler->Release();
  for (auto& answer : sent) EXPECT_EQ(answer.get(), 200);
  std::vector<std::wstring> expected;
  for (int i = 0; i <= 64; ++i) expected.push_back(std::to_wstring(i));
  EXPECT_EQ(fake.handler->commands(), expected);
}

TEST(KivoHttpServerTest, CommandsWaitForTheStartUpGate) {
  CommandGate gate;
  FakeServer fake({.gate = &gate});
  auto answer = std::async(std::launch::async, [&] {
    auto reply = fake.Client().Get("/?cb&IS_ALIVE&_");
    return reply ? reply->status : 0;
  });
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(fake.handler->commands().empty());
  gate.Open();
  EXPECT_EQ(answer.get(), 200);
  EXPECT_EQ(fake.handler->commands().size(), 1u);
}

TEST(KivoHttpServerTest, StopAnswersHeldRepliesAndWaitingCommands) {
  CommandGate closed;
  FakeServer fake({.gate = &closed});
  auto waiting = std::async(std::launch::async, [&] {
    auto reply = fake.Client().Get("/?cb&x&_");
    return reply ? reply->status : 0;
  });
  for (int wait = 0; wait < 1000 && fake.server->QueuedCommands() < 1; ++wait) std::this_thread::sleep_for(5ms);
  fake.server->Stop();
  EXPECT_EQ(waiting.get(), 503);
  EXPECT_EQ(fake.handler->stopAllCalls(), 1);
  EXPECT_FALSE(fake.server->IsRunning());
}

TEST(KivoHttpServerTest, StopSendsAHeldAnswerAtOnce) {
  FakeServer fake({}, [](const std::wstring&) { return FakeHandler::Answer{L"later", 60000}; });
  auto held = std::async(std::launch::async, [&] {
    auto reply = fake.Client().Get("/?cb&x&_");
    return reply ? reply->body : std::string();
  });
  ASSERT_TRUE(fake.handler->WaitForCommands(1));
  std::this_thread::sleep_for(50ms);
  fake.server->Stop();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), "cb({\"value\":\"later\"})");
}

// The first of nine ports 7 apart that are all free now, from a high range.
int FreeSequence() {
  for (int base = 41000 + (getpid() % 500) * 17; base < 60000; base += 97) {
    bool free = true;
    for (int i = 0; i < 9 && free; ++i) free = PortHolder(base + 7 * i).held();
    if (free) return base;
  }
  return 0;
}

TEST(KivoHttpServerTest, PortSearchStepsBySeven) {
  pemu::ScopedNotifier notifier(std::make_shared<pemu::RecordingNotifier>());
  const int base = FreeSequence();
  ASSERT_NE(base, 0);
  PortHolder taken(base);
  ASSERT_TRUE(taken.held());
  FakeServer first({.firstPort = base});
  ASSERT_TRUE(first.server->IsRunning());
  EXPECT_EQ(first.port(), base + 7);
  // A second server cannot share the port (no SO_REUSEPORT).
  FakeServer second({.firstPort = base});
  ASSERT_TRUE(second.server->IsRunning());
  EXPECT_EQ(second.port(), base + 14);
  auto answer = second.Client().Get("/?cb&x&_");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST(KivoHttpServerTest, NineTakenPortsGiveOneBoxAndNoServer) {
  auto notifier = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier scoped(notifier);
  const int base = FreeSequence();
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (int i = 0; i < 9; ++i) holders.push_back(std::make_unique<PortHolder>(base + 7 * i));
  bool made = false;
  KivoHttpServer server({.firstPort = base, .allowedOrigins = std::vector<std::string>{}}, [&](int) {
    made = true;
    return std::make_unique<FakeHandler>();
  });
  EXPECT_FALSE(server.IsRunning());
  EXPECT_FALSE(made);
  EXPECT_EQ(server.Handler(), nullptr);
  EXPECT_EQ(server.Port(), base + 56);
  ASSERT_EQ(notifier->texts().size(), 1u);
  EXPECT_EQ(notifier->texts()[0].rfind("HttpAddUrl failed with ", 0), 0u);
  server.Stop();
}

TEST(KivoHttpServerConcurrency, StopWhileRequestsArrive) {
  FakeServer fake({}, [](const std::wstring& command) {
    return FakeHandler::Answer{command, command == L"d" ? 30 : 0};
  });
  ASSERT_TRUE(fake.Client().Get("/?cb&first&_"));  // see TsanSuppressions.cpp
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto reply = fake.Client().Get(t % 2 ? "/?cb&d&_" : "/?cb&n&_");
        if (reply && (reply->status == 200 || reply->status == 503)) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  fake.server->Stop();
  for (std::thread& client : clients) client.join();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
