#include "app/shell/core/KivoHttpServer.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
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
    if (options.firstPort == kHttpFirstPort) options.firstPort = 0;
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

std::string WithPort(std::string text, int port) {
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// Every request the server refuses, with its status line: it is answered
// with "Connection: close", the connection is closed and no command runs.
TEST(KivoHttpServerTest, RefusedRequestsGetTheirStatusAndAClose) {
  FakeServer fake;
  const std::string get = "GET /?cb&%3CFlashGame%2F%3E&_=1 HTTP/1.1\r\n";
  const std::string host = "Host: localhost:{port}\r\n";
  const std::string lesson = "Origin: https://lessons.example.org\r\n";
  const std::string secret = std::string("X-Pemu-Page-Secret: ") + kPageSecret + "\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const std::string notImplemented = "HTTP/1.1 503 Not Implemented\r\n";
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n";
  const std::string lengthRequired = "HTTP/1.1 411 Length Required\r\n";
  const std::string preflight = "OPTIONS / HTTP/1.1\r\n" + host + "Access-Control-Request-Method: GET\r\n";
  const struct {
    const char* name;
    std::string request;  // {port} stands for the server's port
    std::string statusLine;
  } cases[] = {
      // Methods.
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n" + end + "hello", notImplemented},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + host + end, notImplemented},
      {"HEAD", "HEAD /?cb&x&_ HTTP/1.1\r\n" + host + end, notImplemented},
      {"an unknown method", "FOO / HTTP/1.1\r\n" + host + "\r\n", notImplemented},
      {"PROPFIND", "PROPFIND / HTTP/1.1\r\n" + host + "Depth: 1\r\n\r\n", notImplemented},
      {"PUT without length, method first", "PUT / HTTP/1.1\r\n" + host + end, notImplemented},
      // Preflights other than the page's own.
      {"OPTIONS without a preflight", "OPTIONS / HTTP/1.1\r\n" + host + lesson + end, notImplemented},
      {"preflight from another site", preflight + "Origin: https://evil.example\r\n" + end, notImplemented},
      {"preflight for PUT", "OPTIONS / HTTP/1.1\r\n" + host + lesson + "Access-Control-Request-Method: PUT\r\n" + end,
       notImplemented},
      {"preflight for another header",
       preflight + lesson + "Access-Control-Request-Headers: x-pemu-page-secret,x-other\r\n" + end, notImplemented},
      {"preflight to another Host", "OPTIONS / HTTP/1.1\r\nHost: evil.example\r\n" + lesson +
                                        "Access-Control-Request-Method: GET\r\n" + end, notImplemented},
      {"preflight with a path in its Origin", preflight + "Origin: https://lessons.example.org/x\r\n" + end,
       notImplemented},
      {"preflight with capitals in its Origin", preflight + "Origin: https://LESSONS.example.org\r\n" + end,
       notImplemented},
      {"preflight with the default port in its Origin", preflight + "Origin: https://lessons.example.org:443\r\n" + end,
       notImplemented},
      {"preflight with two Origins", preflight + lesson + lesson + end, notImplemented},
      {"preflight with the lesson's Origin, then another", preflight + lesson + "Origin: https://evil.example\r\n" + end,
       notImplemented},
      // Host.
      {"Host of another site", get + "Host: evil.example\r\n" + end, badRequest},
      {"Host with another port", get + "Host: localhost:1\r\n" + end, badRequest},
      {"no Host", "GET /?cb&x&_ HTTP/1.0\r\n\r\n", badRequest},
      {"two Hosts", get + host + host + end, badRequest},
      // Where it comes from.
      {"other Origin", get + host + "Origin: https://evil.example\r\n" + end, forbidden},
      {"Origin null", get + host + "Origin: null\r\n" + end, forbidden},
      {"the lesson's Origin, then another", get + host + lesson + "Origin: https://evil.example\r\n" + end, forbidden},
      {"the lesson's Origin twice", get + host + lesson + lesson + end, forbidden},
      {"other Referer", get + host + "Referer: https://evil.example/page\r\n" + end, forbidden},
      {"cross-site, no Origin or Referer", get + host + "Sec-Fetch-Site: cross-site\r\n" + end, forbidden},
      {"typed by the user", get + host + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n" + end, forbidden},
      {"a navigation with the lesson Origin", get + host + lesson + "Sec-Fetch-Mode: navigate\r\n" + end, forbidden},
      {"another secret", get + host + "X-Pemu-Page-Secret: 00112233445566778899aabbccddeefe\r\n" + end, forbidden},
      {"the secret twice", get + host + secret + secret + end, forbidden},
      // What it is for: only a script or fetch/XHR runs a command.
      {"an image with the secret", get + host + secret + "Sec-Fetch-Dest: image\r\n" + end, forbidden},
      {"a font of the lesson's Origin", get + host + lesson + "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: font\r\n" + end,
       forbidden},
      {"a stylesheet", get + host + lesson + "Sec-Fetch-Dest: style\r\n" + end, forbidden},
      {"a document", get + host + lesson + "Sec-Fetch-Dest: document\r\n" + end, forbidden},
      {"a frame", get + host + lesson + "Sec-Fetch-Dest: iframe\r\n" + end, forbidden},
      {"audio", get + host + lesson + "Sec-Fetch-Dest: audio\r\n" + end, forbidden},
      {"a script and an image", get + host + secret + "Sec-Fetch-Dest: script\r\nSec-Fetch-Dest: image\r\n" + end,
       forbidden},
      {"POST of another Origin without length, origin first",
       "POST / HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + end, forbidden},
      // The reply function is echoed into the answer.
      {"callback <script>", "GET /?%3Cscript%3E&x&_ HTTP/1.1\r\n" + host + end, badRequest},
      {"callback <script> unencoded", "GET /?<script>&x&_ HTTP/1.1\r\n" + host + end, badRequest},
      // The head and the body's length.
      {"a field without a colon", get + host + "Bad Header\r\n\r\n", badRequest},
      {"a folded field", get + host + " folded\r\n\r\n", badRequest},
      {"HTTP/2.0", "GET /?cb&x&_ HTTP/2.0\r\n" + host + "\r\n", badRequest},
      {"POST chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n" + end + "5\r\nhello\r\n0\r\n\r\n",
       lengthRequired},
      {"POST without any length field", "POST / HTTP/1.1\r\n" + host + end, lengthRequired},
      {"POST chunked despite a length",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" + end + "hello",
       lengthRequired},
      {"GET chunked", get + host + "Transfer-Encoding: chunked\r\n" + end + "0\r\n\r\n", lengthRequired},
      {"POST with two lengths that differ",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n" + end + "ab", badRequest},
      {"POST with the same length twice",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n" + end + "ab", badRequest},
      {"GET with two lengths", get + host + "Content-Length: 1\r\nContent-Length: 2\r\n" + end + "ab", badRequest},
      {"POST with a negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n" + end, badRequest},
      {"POST over 1 MiB", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n" + end +
                              std::string(1048577, 'x'), "HTTP/1.1 413 Payload Too Large\r\n"},
      {"POST over 1 MiB, expecting 100-continue",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\nExpect: 100-continue\r\n" + end,
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"header fields over 64 KiB", get + host + std::string(70000, 'X') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"request line over 8 KiB", "GET /?cb&" + std::string(8200, 'x') + "&_ HTTP/1.1\r\n" + host + end,
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"a line over 8 KiB that never ends", "GET /" + std::string(9000, 'x'), "HTTP/1.1 414 URI Too Long\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(fake.port());
    client.Send(WithPort(c.request, fake.port()));
    const std::string response = client.ReadResponse();
    EXPECT_EQ(StatusLineOf(response), c.statusLine) << c.name;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(client.ClosedByServer(5s)) << c.name;
  }
  EXPECT_TRUE(fake.handler->commands().empty());
}

TEST(KivoHttpServerTest, RequestsThatAreObeyed) {
  FakeServer fake;
  const std::string get = "GET /?cb&x&_=1 HTTP/1.1\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const std::string secret = std::string("X-Pemu-Page-Secret: ") + kPageSecret + "\r\n";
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
      {"fetch of the lesson page",
       get + "Host: localhost:{port}\r\nOrigin: https://lessons.example.org\r\nSec-Fetch-Mode: cors\r\n" +
           "Sec-Fetch-Dest: empty\r\n" + end,
       "https://lessons.example.org"},
      {"allowed Referer", get + "Host: localhost:{port}\r\nReferer: https://lessons.example.org/l/2\r\n" + end,
       nullptr},
      {"the page's JSONP, vouched for by the browser",
       get + "Host: localhost:{port}\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n" +
           "Sec-Fetch-Dest: script\r\n" + secret + end,
       nullptr},
      {"the page's CORS-mode script, after its preflight",
       get + "Host: localhost:{port}\r\nOrigin: https://lessons.example.org\r\nSec-Fetch-Mode: cors\r\n" +
           "Sec-Fetch-Dest: script\r\n" + secret + end,
       "https://lessons.example.org"},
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

// The answers as the page and the browser read them, byte for byte.
TEST(KivoHttpServerTest, AnswersByteForByte) {
  FakeServer fake({}, [](const std::wstring&) { return FakeHandler::Answer{L"<FlashGame APReturn='YES' />", 0}; });
  const std::string host = "Host: localhost:" + std::to_string(fake.port()) + "\r\n";
  const std::string value = "({\"value\":\"<FlashGame APReturn='YES' />\"})";
  const std::string body = "cb" + value;
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"a fetch of the page", "GET /?cb&x&_=1 HTTP/1.1\r\n" + host + "Origin: https://lessons.example.org\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://lessons.example.org\r\nContent-Type: text/html\r\n"
       "Vary: Origin\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"a local tool's POST, closing", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nConnection: close\r\n\r\nx",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nVary: Origin\r\nContent-Length: " +
           std::to_string(value.size()) + "\r\nConnection: close\r\n\r\n" + value},
      {"the preflight",
       "OPTIONS /?cb&x&_=1 HTTP/1.1\r\n" + host + "Origin: https://lessons.example.org\r\n"
       "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-pemu-page-secret\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Headers: X-Pemu-Page-Secret\r\n"
       "Access-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Origin: https://lessons.example.org\r\n"
       "Vary: Origin\r\n\r\n"},
      {"a refusal", "GET /?cb&x&_=1 HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawExchange(fake.port(), c.request), c.answer) << c.name;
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

// A playback command's answer is held for its delay, counted from when the
// command was handled, while the next command on the server runs and is
// answered.
TEST(KivoHttpServerTest, DelayedAnswerWaitsWithoutBlockingOtherCommands) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  Clock::time_point handled;
  FakeServer fake({}, [&](const std::wstring& command) {
    const bool slow = command == L"slow";
    if (slow) {
      std::lock_guard lock(mutex);
      handled = Clock::now();
    }
    return FakeHandler::Answer{L"<R>" + command + L"</R>", slow ? 400 : 0};
  });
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
  std::lock_guard lock(mutex);
  EXPECT_GE(slowDone - handled, 400ms);
  EXPECT_LT(slowDone - handled, 400ms + 2s);  // a generous bound: held, not lost
}

// Commands run in the order they came. While their clients stay, each open
// connection has at most one command waiting, so the queue refuses none of
// theirs; a connection beyond the limit, when every open one has its command
// in service, is answered 503 with Connection: close and runs nothing.
TEST(KivoHttpServerTest, CommandsRunInArrivalOrderAndTheQueueIsBounded) {
  constexpr int kLimit = 16;
  FakeServer fake({.connections = {.maxConnections = kLimit}});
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
  for (int i = 1; i < kLimit; ++i) {
    sent.push_back(send(i));
    for (int wait = 0; wait < 10000 && fake.server->QueuedCommands() < static_cast<size_t>(i); ++wait) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(fake.server->QueuedCommands(), static_cast<size_t>(i));
  }
  const std::string refused = RawExchange(fake.port(), Request("GET /?cb&refused&_ HTTP/1.1", fake.port()));
  EXPECT_EQ(StatusLineOf(refused), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;

  fake.handler->Release();
  for (auto& answer : sent) EXPECT_EQ(answer.get(), 200);
  std::vector<std::wstring> expected;
  for (int i = 0; i < kLimit; ++i) expected.push_back(std::to_wstring(i));
  EXPECT_EQ(fake.handler->commands(), expected);
}

// A client that goes away frees its connection but leaves its command
// queued. The queue stays bounded all the same: a new connection's command
// that finds it full is answered 503, and the queued ones still run in order.
TEST(KivoHttpServerTest, CommandsOfClientsThatWentAwayStillBoundTheQueue) {
  constexpr int kLimit = 4;
  CommandGate closed;
  FakeServer fake({.connections = {.maxConnections = kLimit}, .gate = &closed});
  for (int i = 0; i < kLimit; ++i) {
    RawClient client(fake.port());
    ASSERT_TRUE(client.Send(Request("GET /?cb&" + std::to_string(i) + "&_ HTTP/1.1", fake.port())));
    for (int wait = 0; wait < 1000 && fake.server->QueuedCommands() <= static_cast<size_t>(i); ++wait) {
      std::this_thread::sleep_for(5ms);
    }
    client.Reset();
    std::this_thread::sleep_for(100ms);  // the loop sees the reset and frees the connection
  }
  ASSERT_EQ(fake.server->QueuedCommands(), static_cast<size_t>(kLimit));
  const std::string refused = RawExchange(fake.port(), Request("GET /?cb&late&_ HTTP/1.1", fake.port()));
  EXPECT_EQ(StatusLineOf(refused), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(fake.server->QueuedCommands(), static_cast<size_t>(kLimit));

  closed.Open();
  ASSERT_TRUE(fake.handler->WaitForCommands(kLimit));
  EXPECT_EQ(fake.handler->commands(), (std::vector<std::wstring>{L"0", L"1", L"2", L"3"}));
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

// Shut-down's first step (Close, from the termination signal) and Stop send
// a held answer at once; after Close a new command is refused.
TEST(KivoHttpServerTest, ShutDownSendsAHeldAnswerAtOnce) {
  for (const bool close : {true, false}) {
    FakeServer fake({}, [](const std::wstring&) { return FakeHandler::Answer{L"later", 60000}; });
    auto held = std::async(std::launch::async, [&] {
      auto reply = fake.Client().Get("/?cb&x&_");
      return reply ? reply->body : std::string();
    });
    ASSERT_TRUE(fake.handler->WaitForCommands(1));
    std::this_thread::sleep_for(50ms);
    if (close) {
      fake.server->Close();
    } else {
      fake.server->Stop();
    }
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << (close ? "Close" : "Stop");
    EXPECT_EQ(held.get(), "cb({\"value\":\"later\"})");
    if (close) {
      auto refused = fake.Client().Get("/?cb&y&_");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 503);
      EXPECT_EQ(fake.handler->commands().size(), 1u);
    }
  }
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

// Clients of one server: odd exchanges as a fuzzer or an attacker sends them,
// each on its own connection and ended in one of the ways a client ends one,
// and a plain IS_ALIVE on a fresh connection.
class Misbehaviour {
 public:
  explicit Misbehaviour(int port) : port_(port), requests_(OddRequests(port)) {}

  // One odd exchange on its own connection.
  void Once(std::mt19937& random) {
    RawClient client(port_);
    if (!client.connected()) return;
    const std::string& request = requests_[random() % requests_.size()];
    const std::size_t cut = random() % 4 == 0 ? random() % request.size() : request.size();
    client.Send(std::string_view(request).substr(0, cut));
    switch (random() % 4) {
      case 0:  // half-close, then read the answer
        client.CloseSending();
        client.ReadResponse(200ms);
        break;
      case 1:  // half-close and leave
        client.CloseSending();
        break;
      case 2:  // reset
        client.Reset();
        break;
      default: break;  // close
    }
  }

  // An IS_ALIVE on a fresh connection: true when it is answered whole within
  // the bound.
  bool ProbeAnswered(std::chrono::milliseconds bound) {
    RawClient client(port_);
    if (!client.connected()) return true;  // the machine ran out of ports; not the server's fault
    client.Send("GET /?cb&%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E&_=1 HTTP/1.1\r\nHost: localhost:" +
                std::to_string(port_) + "\r\nOrigin: " + kLessonOrigin + "\r\n\r\n");
    const std::string answer = client.ReadResponse(bound);
    return StatusOf(answer) == 200 && IsWholeResponse(answer);
  }

 private:
  static std::vector<std::string> OddRequests(int port) {
    const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
    const std::string origin = std::string("Origin: ") + kLessonOrigin + "\r\n";
    return std::vector<std::string>{
        "GET /?cb&x&_=1 HTTP/1.1\r\n" + host + host + origin + "Origin: https://evil.test\r\n\r\n",
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nno colon here\r\n\r\nhello",
        "POST / HTTP/1.1\r\n" + host + origin + "Content-Length: 9\r\n\r\nIS_",
        "GET /?cb&\xC3\xA9\xFF\x80&_=1 HTTP/1.1\r\n" + host + origin + "\r\n",
        "GET /?cb&a&_=1 HTTP/1.1\r\n" + host + origin + "\r\nGET /?cb&b&_=1 HTTP/1.1\r\n" + host + origin +
            "\r\nGET /?cb&c&_=1 HTTP/1.1\r\n" + host + origin + "\r\n",
        "OPTIONS / HTTP/1.1\r\n" + host + "\r\n",
    };
  }

  const int port_;
  const std::vector<std::string> requests_;
};

// Rounds of a burst of odd exchanges, then one fresh request alone: an answer
// the loop failed to notice under the burst would leave it waiting, with no
// later request to pass it on. PEMU_STRESS_MS lengthens the run for a soak.
TEST(KivoHttpServerConcurrency, AFreshRequestIsAnsweredWhileOtherClientsMisbehave) {
  FakeServer fake;
  ASSERT_TRUE(fake.Client().Get("/?cb&first&_"));  // see TsanSuppressions.cpp
  // A few hundred connections by default, so that their closed ports do not
  // crowd out the tests that look for free ones.
  const char* soak = std::getenv("PEMU_STRESS_MS");
  const auto runFor = std::chrono::milliseconds(soak ? std::atol(soak) : 2000);
  const long rounds = soak ? LONG_MAX : 80;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kOddClients = 6;
  Misbehaviour clients(fake.port());
  std::atomic<long> odd{0}, probes{0}, unanswered{0};
  std::atomic<bool> done{false};
  std::barrier round(kOddClients + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kOddClients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (;;) {
        round.arrive_and_wait();  // the probe is done
        if (done) return;
        const int burst = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < burst; ++i, ++odd) clients.Once(random);
        round.arrive_and_wait();  // the burst is over
      }
    });
  }
  for (;;) {
    done = probes == rounds || std::chrono::steady_clock::now() - start >= runFor;
    round.arrive_and_wait();
    if (done) break;
    round.arrive_and_wait();
    ++probes;
    if (!clients.ProbeAnswered(3s)) ++unanswered;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unanswered.load(), 0) << "of " << probes << " fresh requests, among " << odd << " odd ones";
}

}  // namespace
