// The deep-link service's REST client against a loopback fake of the service.
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/deeplink/RestDeepLinkClient.h"
#include "platform/http/HttpClient.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/LoopbackServer.h"
#include "tests/http/ThisMachineSpellings.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

// Records the callbacks and lets the test wait for them.
class Answers : public pemu::DeepLinkCallback {
 public:
  struct Answer {
    std::string kind;  // "success", "error", "status"
    int id = 0;
    int code = 0;
    std::string text;  // the reply or the message
  };

  void OnSuccess(int id, const std::string& reply) override { Add({"success", id, 0, reply}); }
  void OnError(int id, int code, const std::string& message) override { Add({"error", id, code, message}); }
  void OnStatus(int id, int code, const std::string& message) override { Add({"status", id, code, message}); }

  std::optional<Answer> WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.size() >= n; })) return std::nullopt;
    return answers_[n - 1];
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void Add(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class RestDeepLinkClientTest : public testing::Test {
 protected:
  pemu::RestDeepLinkOptions Options(const std::string& path = "/v1/open") {
    pemu::RestDeepLinkOptions options;
    options.address = service_.Url(path);
    options.key = "key_live_0123456789abcdefghijklmnopqrstuv";
    options.timeout = 5s;
    return options;
  }

  LoopbackServer service_;
  Answers answers_;
};

TEST_F(RestDeepLinkClientTest, PostsTheKeyAndAppValuesInTheBodyOnly) {
  std::string body, target, contentType, keyHeaderless;
  service_.server().Post("/v1/open", [&](const httplib::Request& request, httplib::Response& response) {
    body = request.body;
    target = request.target;
    contentType = request.get_header_value("Content-Type");
    for (const auto& [name, value] : request.headers) keyHeaderless += name + ": " + value + "\n";
    response.set_content(R"({"data":"{\"LaunchKivoArg\":\"abc\"}"})", "application/json");
  });
  service_.Start();
  pemu::RestDeepLinkClient client(Options());
  const int id = client.OpenSession("", &answers_);
  const auto answer = answers_.WaitFor(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "success");
  EXPECT_EQ(answer->id, id);
  EXPECT_EQ(nlohmann::json::parse(answer->text)["data"], "{\"LaunchKivoArg\":\"abc\"}");

  EXPECT_EQ(target, "/v1/open");
  EXPECT_EQ(contentType, "application/json");
  EXPECT_EQ(keyHeaderless.find("key_live"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(body),
            (nlohmann::json{{"key", "key_live_0123456789abcdefghijklmnopqrstuv"},
                            {"app_version", "1.0"},
                            {"country", "US"},
                            {"environment", "FULL_APP"},
                            {"language", "en"},
                            {"link_url", ""}}));
}

TEST_F(RestDeepLinkClientTest, FailuresAreErrorsWithoutTheKey) {
  service_.server().Post("/status", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
  });
  service_.server().Post("/text", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("[1,2]", "application/json");
  });
  service_.server().Post("/moved", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(service_.Url("/v1/open"), 307);
  });
  service_.server().Post("/v1/open", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  service_.Start();
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {{"/status", 503}, {"/text", 200}, {"/moved", 307}};
  size_t n = 0;
  for (const Case& c : cases) {
    pemu::RestDeepLinkClient client(Options(c.path));
    client.OpenSession("", &answers_);
    const auto answer = answers_.WaitFor(++n);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->kind, "error") << c.path;
    EXPECT_EQ(answer->code, c.code) << c.path;
    EXPECT_EQ(answer->text.find("key_live"), std::string::npos) << answer->text;
  }
  service_.Stop();
  pemu::RestDeepLinkClient client(Options());
  client.OpenSession("", &answers_);
  const auto refused = answers_.WaitFor(++n);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "error");
  EXPECT_EQ(refused->code, -1);
}

// Plain http that leaves the machine would show the key on the way. 0.0.0.0
// names no loopback host, yet Linux connects it to the local fake, which would
// see the key if it were sent. A proxy of the environment is a way off the
// machine too: loopback requests never take it.
TEST_F(RestDeepLinkClientTest, TheKeyGoesOnlyToHttpsOrLoopback) {
  FakeProxy proxy;
  ScopedEnv env;
  env.Set("http_proxy", proxy.url());
  std::atomic<int> requests = 0;
  service_.server().Post("/v1/open", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("{}", "application/json");
  });
  service_.Start();
  const std::string port = std::to_string(service_.port());
  const struct {
    std::string address;
    const char* kind;
  } cases[] = {
      {"http://0.0.0.0:" + port + "/v1/open", "error"},
      {"ftp://127.0.0.1:" + port + "/v1/open", "error"},
      {"not a url", "error"},
      {"http://localhost:" + port + "/v1/open", "success"},
      {"http://127.0.0.1:" + port + "/v1/open", "success"},
      {"http://127.example.com:" + port + "/v1/open", "error"},
      {"http://127.0.0.1.example:" + port + "/v1/open", "error"},
      {"http://localhost.example:" + port + "/v1/open", "error"},
      {"http://[::ffff:127.0.0.1]:" + port + "/v1/open", "error"},
      {"http://a.localhost:" + port + "/v1/open", "error"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    pemu::RestDeepLinkOptions options = Options();
    options.address = c.address;
    pemu::RestDeepLinkClient client(options);
    client.OpenSession("", &answers_);
    const auto answer = answers_.WaitFor(++n);
    ASSERT_TRUE(answer) << c.address;
    EXPECT_EQ(answer->kind, c.kind) << c.address;
    EXPECT_EQ(answer->text.find("key_live"), std::string::npos) << answer->text;
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(proxy.TakeConnections(), 0);
}

// Every spelling of this machine, as the address and as a redirect's target
// (never followed: the body carries the key): no proxy sees it. The key goes
// only to the two that libcurl connects to as localhost and 127.0.0.1;
// another host's https address goes through the proxy.
TEST_F(RestDeepLinkClientTest, NoSpellingOfThisMachineReachesAProxy) {
  FakeProxy proxy;
  ScopedEnv env;
  env.Set("http_proxy", proxy.url());
  env.Set("https_proxy", proxy.url());
  const ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok()) << ScopedLocale::kHowToInstall;
  std::atomic<int> requests = 0;
  service_.server().Post("/v1/open", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("{}", "application/json");
  });
  service_.Start();
  const std::vector<Spelling> spellings = Spellings(service_.port());
  const Redirector redirector(spellings, "/v1/open");
  size_t n = 0;
  ForEachSpelling(spellings, redirector, "/v1/open", [&](const SpellingCall& c) {
    const Spelling& s = c.spelling;
    const bool other = s.fate == Spelling::kProxied;
    pemu::RestDeepLinkOptions options = Options();
    options.address = other && !c.redirected ? "https://" + s.authority + "/v1/open" : c.url;
    options.connectTimeout = options.timeout = 1s;
    pemu::RestDeepLinkClient client(options);
    client.OpenSession("", &answers_);
    const auto answer = answers_.WaitFor(++n);
    ASSERT_TRUE(answer);
    EXPECT_EQ(proxy.TakeConnections(), other && !c.redirected ? 1 : 0);
    const bool taken = !c.redirected && s.international && s.fate == Spelling::kDirect;
    EXPECT_EQ(answer->kind, taken ? "success" : "error");
    EXPECT_EQ(answer->text.find("key_live"), std::string::npos) << answer->text;
  });
  EXPECT_EQ(requests, 2);
}

// The same as a real name would have it: 127.example.com resolves to this
// machine in a mount namespace of the test's own whose /etc/hosts says so
// (where the system gives no such namespace, the case is skipped). A plain
// request reaches the fake through the name; the key does not.
TEST_F(RestDeepLinkClientTest, ANameResolvedToLoopbackIsNotLoopback) {
  if (const char* port = std::getenv("PEMU_TEST_MAPPED_PORT")) {
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo("127.example.com", nullptr, nullptr, &found), 0);
    ::freeaddrinfo(found);
    const std::string address = "http://127.example.com:" + std::string(port) + "/v1/open";
    EXPECT_EQ(pemu::HttpClient::Post(address, "application/json", "{}").status, 200);
    pemu::RestDeepLinkOptions options = Options();
    options.address = address;
    pemu::RestDeepLinkClient client(options);
    client.OpenSession("", &answers_);
    const auto answer = answers_.WaitFor(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, "error");
    EXPECT_EQ(answer->text, "The deep-link address is neither https nor loopback http");
    return;
  }
  std::atomic<int> requests = 0, keys = 0;
  service_.server().Post("/v1/open", [&](const httplib::Request& request, httplib::Response& response) {
    ++requests;
    if (request.body.find("key_live") != std::string::npos) ++keys;
    response.set_content("{}", "application/json");
  });
  service_.Start();
  ScratchFolder scratch;
  ScratchFolder::WriteText(scratch.Path("hosts"), "127.0.0.1 127.example.com\n");
  if (!RunProgram({"unshare", "-rm", "sh", "-c", "mount --bind \"$0\" /etc/hosts", scratch.Path("hosts")})) {
    GTEST_SKIP() << "no user and mount namespace here";
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string filter = "--gtest_filter=RestDeepLinkClientTest.ANameResolvedToLoopbackIsNotLoopback";
  const std::string script = "mount --bind \"$0\" /etc/hosts && PEMU_TEST_MAPPED_PORT=\"$1\" exec \"$2\" \"$3\"";
  EXPECT_TRUE(RunProgram({"unshare", "-rm", "sh", "-c", script, scratch.Path("hosts"),
                          std::to_string(service_.port()), self, filter}));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(keys, 0);
}

TEST_F(RestDeepLinkClientTest, SessionsOpenedWhileOneWaitsJoinIt) {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  service_.server().Post("/v1/open", [&](const httplib::Request&, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      ++requests;
    }
    arrived.notify_all();
    service_.Held();
    response.set_content("{}", "application/json");
  });
  service_.Start();
  pemu::RestDeepLinkClient client(Options());
  const int first = client.OpenSession("", &answers_);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return requests == 1; }));
  }
  const int second = client.OpenSession("", &answers_);
  EXPECT_EQ(client.OpenSession("", &answers_), second);
  EXPECT_NE(second, first);
  service_.Release();
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(requests, 2);
}

TEST_F(RestDeepLinkClientTest, CloseStopsASilentRequestAndNothingComesAfterIt) {
  service_.server().Post("/v1/open", [&](const httplib::Request&, httplib::Response& response) {
    service_.Held(60s);
    response.set_content("{}", "application/json");
  });
  service_.Start();
  pemu::RestDeepLinkClient client(Options());
  client.OpenSession("", &answers_);
  client.OpenSession("other", &answers_);
  std::this_thread::sleep_for(100ms);  // the first request is on its way
  EXPECT_TRUE(FinishesWithin(3s, [&] { client.Close(); }));
  EXPECT_EQ(answers_.count(), 0u);
  client.OpenSession("", &answers_);  // closed: fails at once, on this thread
  const auto answer = answers_.WaitFor(1, 0ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "error");
  EXPECT_FALSE(pemu::HttpClient::Aborted());  // only its own request was stopped
}

}  // namespace
