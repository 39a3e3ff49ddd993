#include "platform/http/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/settings/Settings.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/LoopbackServer.h"
#include "tests/http/TestCertificates.h"
#include "tests/http/ThisMachineSpellings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using pemu::HttpClient;
using pemu::HttpOptions;
using pemu::HttpResponse;
using testing::HasSubstr;

const std::string kOldTarget = "the old sentence file\n";

// Replies of the test server, one path per kind of server behaviour.
void AddHandlers(LoopbackServer& loopback, std::atomic<int>& dripped) {
  httplib::Server& s = loopback.server();
  s.Get("/ok", [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
  s.Get("/missing", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  s.Get("/short-length", [](const auto&, auto& res) {
    res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(std::string(500, 's').data(), 500);
      return false;  // the connection closes half way
    });
  });
  s.Get("/short-chunked", [](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("first chunk", 11);
      return false;  // closes without the last chunk
    });
  });
  s.Get("/stall", [&loopback](const auto&, auto& res) {
    auto holdAfterFirstChunk = [&loopback](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        loopback.Held();  // nothing more until the test ends
        return false;
      }
      sink.write("abc", 3);
      return true;
    };
    res.set_chunked_content_provider("text/plain", holdAfterFirstChunk);
  });
  s.Get("/big", [](const auto&, auto& res) {
    res.set_content(std::string(2000, 'b'), "text/plain");
  });
  s.Get("/big-chunked", [](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 2000) {
        sink.done();
      } else {
        sink.write(std::string(100, 'c').data(), 100);
      }
      return true;
    });
  });
  s.Get("/to-file", [](const auto&, auto& res) { res.set_redirect("file:///etc/passwd", 302); });
  s.Get(R"(/hop/(\d+))", [](const auto& req, auto& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  s.Get("/drip", [&loopback, &dripped](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= 500 || loopback.Released()) {
        sink.done();
        return true;
      }
      sink.write("d", 1);
      ++dripped;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return true;
    });
  });
  // A byte a second for 100 s, as a sentence server at its slowest: never a
  // stall, never done within a shut-down's patience.
  s.Get("/trickle", [&loopback, &dripped](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= 100 || (offset > 0 && loopback.Held(std::chrono::seconds(1)))) {
        sink.done();
        return true;
      }
      sink.write("t", 1);
      ++dripped;
      return true;
    });
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("Transfer-Encoding") + "|" +
                        req.get_header_value("X-Key") + "|" + req.body,
                    "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Post("/see-other", [](const auto&, auto& res) { res.set_redirect("/echo", 303); });
  s.Post("/temporary", [](const auto&, auto& res) { res.set_redirect("/echo", 307); });
  s.Post("/keyed", [](const auto&, auto& res) { res.set_redirect("/echo", 302); });
}

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "all_proxy"}) {
      env_.Unset(proxy);
    }
    env_.Set("PEMU_SETTINGS", scratch_.Path("settings.json"));
    pemu::Settings::Reload();
    AddHandlers(plain_, dripped_);
    plain_.Start();
    ScratchFolder::WriteText(target_, kOldTarget);
    options_.maxBodyBytes = 1000;
  }
  ~HttpClientTest() override {
    HttpClient::ResumeAfterAbort();
    pemu::Settings::Reload();
  }

  void TrustCa(const std::string& file) {
    ScratchFolder::WriteText(scratch_.Path("settings.json"),
                             "{\"caFile\": \"" + file + "\"}");
    pemu::Settings::Reload();
  }

  // The download folder holds the old target and nothing else.
  void ExpectOldTargetAlone() {
    EXPECT_EQ(ScratchFolder::ReadText(target_), kOldTarget);
    EXPECT_EQ(ScratchFolder::Names(downloads_), std::vector<std::string>{"sentence.vda"});
  }

  ScratchFolder scratch_;
  ScopedEnv env_;
  std::atomic<int> dripped_{0};
  LoopbackServer plain_;
  std::string downloads_ = [this] {
    std::filesystem::create_directory(scratch_.Path("downloads"));
    return scratch_.Path("downloads/");
  }();
  std::string target_ = downloads_ + "sentence.vda";
  HttpOptions options_;
};

// What a GET to memory and a download give for each server behaviour.
struct ReplyCase {
  const char* path;
  int status;                 // expected final status (-1: any)
  const char* body;           // expected memory body when the GET succeeds
  const char* getError;       // part of the GET's error; "" when it succeeds
  const char* downloadError;  // part of the download's error; "" when it succeeds
  int stallMilliseconds = 30000;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.path; }
};

class ReplyTest : public HttpClientTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, GetToMemory) {
  const ReplyCase& c = GetParam();
  options_.stallTimeout = std::chrono::milliseconds(c.stallMilliseconds);
  HttpResponse reply = HttpClient::Get(plain_.Url(c.path), options_);
  if (c.status >= 0) {
    EXPECT_EQ(reply.status, c.status);
  }
  if (*c.getError == '\0') {
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.body, c.body);
  } else {
    EXPECT_THAT(reply.error, HasSubstr(c.getError));
    EXPECT_FALSE(reply.ok());
  }
}

TEST_P(ReplyTest, DownloadReplacesTheTargetOnlyWhenComplete) {
  const ReplyCase& c = GetParam();
  options_.stallTimeout = std::chrono::milliseconds(c.stallMilliseconds);
  HttpResponse reply = HttpClient::Download(plain_.Url(c.path), target_, options_);
  if (*c.downloadError == '\0') {
    EXPECT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(ScratchFolder::ReadText(target_), c.body);
    EXPECT_EQ(ScratchFolder::Names(downloads_), std::vector<std::string>{"sentence.vda"});
  } else {
    EXPECT_THAT(reply.error, HasSubstr(c.downloadError));
    ExpectOldTargetAlone();
  }
}

const ReplyCase kReplyCases[] = {
    {"/ok", 200, "hello", "", ""},
    {"/missing", 404, "not here", "", "HTTP status 404"},
    {"/short-length", -1, "", "transfer closed", "transfer closed"},
    {"/short-chunked", -1, "", "transfer closed", "transfer closed"},
    {"/stall", -1, "", "No data for 300 ms", "No data for 300 ms", 300},
    {"/big", -1, "", "Reply larger than 1000 bytes", "Reply larger than 1000 bytes"},
    {"/big-chunked", -1, "", "Reply larger than 1000 bytes", "Reply larger than 1000 bytes"},
    {"/to-file", -1, "", "not http or https refused", "not http or https refused"},
    {"/hop/5", 200, "arrived", "", ""},
    {"/hop/6", -1, "", "Too many redirects", "Too many redirects"},
};

INSTANTIATE_TEST_SUITE_P(Http, ReplyTest, testing::ValuesIn(kReplyCases), [](const auto& info) {
  std::string name = info.param.path + 1;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

TEST_F(HttpClientTest, RefusesUrlsThatAreNotHttpBeforeAnyTransfer) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "no url at all", ""}) {
    EXPECT_THAT(HttpClient::Get(url).error, HasSubstr("Only http and https")) << url;
    EXPECT_THAT(HttpClient::Download(url, target_).error, HasSubstr("Only http and https"));
  }
  ExpectOldTargetAlone();
}

TEST_F(HttpClientTest, ConnectionRefusedIsAClearError) {
  const std::string url = plain_.Url("/ok");
  plain_.Stop();
  HttpResponse reply = HttpClient::Download(url, target_, options_);
  EXPECT_EQ(reply.status, 0);
  EXPECT_THAT(reply.error, HasSubstr(url));
  EXPECT_THAT(reply.error, HasSubstr("onnect"));
  ExpectOldTargetAlone();
}

// Requests to this machine's own servers never go through a proxy of the
// environment, which would read them (keys included) off the machine; other
// hosts still do.
TEST_F(HttpClientTest, LoopbackAddressesNeverGoThroughAProxy) {
  FakeProxy proxy;
  LoopbackServer v6;
  v6.server().Post("/echo", [](const auto&, auto& res) { res.set_content("v6", "text/plain"); });
  bool haveV6 = true;
  try {
    v6.Start("http", "::1");
  } catch (const std::runtime_error&) {
    haveV6 = false;  // no IPv6 loopback here
  }
  const std::string port = std::to_string(plain_.port());
  const struct {
    std::string url;
    bool proxied;
  } cases[] = {
      {"http://localhost:" + port + "/echo", false},
      {"http://LOCALHOST:" + port + "/echo", false},
      {"http://127.0.0.1:" + port + "/echo", false},
      // Names libcurl itself connects to this machine.
      {"http://a.localhost:" + port + "/echo", false},
      {"http://0.0.0.0:" + port + "/echo", false},
      {haveV6 ? v6.Url("/echo") : "", false},
      {"http://lessons.test/echo", true},  // shows the proxy is taken where it applies
  };
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    ScopedEnv env;
    env.Set(variable, proxy.url());
    for (const auto& c : cases) {
      if (c.url.empty()) continue;
      HttpOptions options;
      options.connectTimeout = options.stallTimeout = std::chrono::milliseconds(300);
      options.headers = {"X-Key: secret"};
      const HttpResponse reply = HttpClient::Post(c.url, "text/plain", "body", options);
      EXPECT_EQ(proxy.TakeConnections(), c.proxied ? 1 : 0) << variable << " " << c.url;
      if (!c.proxied) {
        EXPECT_TRUE(reply.ok()) << variable << " " << reply.error;
      }
    }
  }
}

// Every spelling of this machine is refused or goes direct, as it is
// written and as a redirect's target, in a UTF-8 locale (where libcurl
// converts international names) and in the C locale; only another host goes
// through the proxy.
TEST_F(HttpClientTest, NoSpellingOfThisMachineReachesAProxy) {
  FakeProxy proxy;
  ScopedEnv env;
  env.Set("http_proxy", proxy.url());
  const std::vector<Spelling> spellings = Spellings(plain_.port());
  const Redirector redirector(spellings, "/ok");
  for (const char* locale : {"C.UTF-8", "C"}) {
    const ScopedLocale scoped(locale);
    ASSERT_TRUE(scoped.ok()) << ScopedLocale::kHowToInstall;
    const bool utf8 = std::string(locale) != "C";
    for (size_t n = 0; n < spellings.size(); ++n) {
      const Spelling& s = spellings[n];
      for (const bool redirected : {false, true}) {
        SCOPED_TRACE(std::string(locale) + " " + s.authority + (redirected ? " as a redirect's target" : ""));
        HttpOptions options;
        options.connectTimeout = options.stallTimeout = std::chrono::milliseconds(1000);
        const HttpResponse reply = HttpClient::Get(redirected ? redirector.To(n) : s.Url("/ok"), options);
        const int proxied = proxy.TakeConnections();
        switch (s.FateIn(utf8)) {
          case Spelling::kRefused:
            EXPECT_EQ(proxied, 0);
            EXPECT_THAT(reply.error, HasSubstr("not written in the one plain form the program calls"));
            EXPECT_EQ(reply.status, redirected ? 307 : 0);
            break;
          case Spelling::kDirect:
            EXPECT_EQ(proxied, 0);
            if (s.answers) {
              EXPECT_TRUE(reply.ok()) << reply.error;
              EXPECT_EQ(reply.body, "hello");
            }
            EXPECT_THAT(reply.error, testing::Not(HasSubstr("plain form")));
            break;
          case Spelling::kProxied:
            EXPECT_EQ(proxied, 1);
            EXPECT_FALSE(reply.ok());
            break;
        }
      }
    }
  }
}

// A redirect is judged by its Location as the server wrote it, in whatever
// form: one that libcurl would rewrite into another host is refused, also
// without a scheme or with one slash; a plain one is followed.
TEST_F(HttpClientTest, RedirectsAreJudgedAsTheServerWroteThem) {
  FakeProxy proxy;
  ScopedEnv env;
  env.Set("http_proxy", proxy.url());
  std::vector<std::string> locations;
  plain_.server().Get(R"(/location/(\d+))", [&locations](const httplib::Request& request, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", locations.at(std::stoul(request.matches[1])));
  });
  const std::string port = std::to_string(plain_.port());
  const struct {
    std::string location;
    bool followed;
  } cases[] = {
      {"/ok", true},
      {"../ok", true},
      {"//127.0.0.1:" + port + "/ok", true},
      {"HTTP://127.0.0.1:" + port + "/ok", true},
      {"http://127.0.0.1:" + port + "/ok?to=http://127.1/", true},
      {"//127.1:" + port + "/ok", false},
      {"http:/127.1:" + port + "/ok", false},
      {"http:127.1:" + port + "/ok", false},
      {"HTTP://0x7F.1:" + port + "/ok", false},
      {"http://127.0.0.1:0" + port + "/ok", false},
      {"http://evil@127.1:" + port + "/ok", false},
  };
  for (const auto& c : cases) locations.push_back(c.location);
  for (size_t n = 0; n < locations.size(); ++n) {
    SCOPED_TRACE(locations[n]);
    const HttpResponse reply = HttpClient::Get(plain_.Url("/location/" + std::to_string(n)), options_);
    EXPECT_EQ(proxy.TakeConnections(), 0);
    if (cases[n].followed) {
      EXPECT_EQ(reply.body, "hello") << reply.error;
    } else {
      EXPECT_THAT(reply.error, HasSubstr("refused: " + locations[n]));
    }
  }
}

TEST_F(HttpClientTest, DownloadIntoAMissingFolderFails) {
  HttpResponse reply = HttpClient::Download(plain_.Url("/ok"), scratch_.Path("no/such.vda"));
  EXPECT_THAT(reply.error, HasSubstr(scratch_.Path("no/such.vda")));
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("no")));
}

TEST_F(HttpClientTest, PostSendsTheBodyAndHeaders) {
  options_.headers = {"X-Key: k1"};
  HttpResponse reply = HttpClient::Post(plain_.Url("/echo"), "application/x-www-form-urlencoded",
                                        "Versions={\"key\":1}", options_);
  EXPECT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.body, "POST|application/x-www-form-urlencoded||k1|Versions={\"key\":1}");

  const std::string binary("\0\x01\xff multipart", 13);
  reply = HttpClient::Post(plain_.Url("/echo"), "audio/mpeg", binary);
  EXPECT_EQ(reply.body, "POST|audio/mpeg|||" + binary);
}

TEST_F(HttpClientTest, PostFollowsRedirectsAsBrowsersDo) {
  HttpResponse reply = HttpClient::Post(plain_.Url("/see-other"), "text/plain", "body");
  EXPECT_EQ(reply.body, "GET||||");
  reply = HttpClient::Post(plain_.Url("/temporary"), "text/plain", "body");
  EXPECT_EQ(reply.body, "POST|text/plain|||body");
}

TEST_F(HttpClientTest, RequestsWithAKeyFollowNoRedirect) {
  options_.followRedirects = false;
  options_.headers = {"X-Key: secret"};
  HttpResponse reply = HttpClient::Post(plain_.Url("/keyed"), "text/plain", "body", options_);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.error, "");
  EXPECT_FALSE(reply.ok());
}

TEST_F(HttpClientTest, StreamedBodyIsSentChunkedAsTheReaderSuppliesIt) {
  std::vector<std::string> pieces = {"RIFF", std::string(5000, 'a'), "", "end"};
  size_t next = 0;
  auto reader = [&](char* buffer, size_t capacity) -> std::ptrdiff_t {
    while (next < pieces.size() && pieces[next].empty()) ++next;
    if (next == pieces.size()) return 0;
    std::string& piece = pieces[next];
    size_t n = std::min(capacity, piece.size());
    std::copy_n(piece.data(), n, buffer);
    piece.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  };
  HttpResponse reply = HttpClient::PostStream(plain_.Url("/echo"), "audio/wav", reader);
  EXPECT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.body, "POST|audio/wav|chunked||RIFF" + std::string(5000, 'a') + "end");
}

TEST_F(HttpClientTest, StreamedBodyThatFailsFailsTheRequest) {
  int calls = 0;
  auto reader = [&](char* buffer, size_t) -> std::ptrdiff_t {
    if (calls++ > 0) return -1;
    buffer[0] = 'x';
    return 1;
  };
  HttpResponse reply = HttpClient::PostStream(plain_.Url("/echo"), "audio/wav", reader);
  EXPECT_THAT(reply.error, HasSubstr("request body could not be read"));
  reply = HttpClient::PostStream(plain_.Url("/temporary"), "audio/wav",
                                 [](char*, size_t) -> std::ptrdiff_t { return 0; });
  EXPECT_THAT(reply.error, HasSubstr("cannot be sent again"));
}

TEST_F(HttpClientTest, TotalTimeoutEndsAReplyThatNeverStalls) {
  options_.totalTimeout = std::chrono::milliseconds(200);
  HttpResponse reply = HttpClient::Get(plain_.Url("/drip"), options_);
  EXPECT_THAT(reply.error, HasSubstr("No complete reply within 200 ms"));
  reply = HttpClient::Get(plain_.Url("/ok"), options_);
  EXPECT_TRUE(reply.ok()) << reply.error;
}

TEST_F(HttpClientTest, CancelFlagStopsOnlyItsOwnCall) {
  std::atomic<bool> cancel{false};
  options_.cancel = &cancel;
  HttpResponse reply;
  std::thread download([&] { reply = HttpClient::Get(plain_.Url("/drip"), options_); });
  for (int i = 0; i < 500 && dripped_ < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel = true;
  download.join();
  EXPECT_THAT(reply.error, HasSubstr("aborted"));
  EXPECT_TRUE(HttpClient::Get(plain_.Url("/ok")).ok());
}

TEST_F(HttpClientTest, AbortStopsATransferInProgressAndEveryLaterOne) {
  HttpResponse reply;
  std::thread download([&] { reply = HttpClient::Download(plain_.Url("/drip"), target_); });
  for (int i = 0; i < 500 && dripped_ < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(dripped_.load(), 5);
  HttpClient::AbortAll();
  download.join();
  EXPECT_THAT(reply.error, HasSubstr("aborted"));
  ExpectOldTargetAlone();

  EXPECT_THAT(HttpClient::Get(plain_.Url("/ok")).error, HasSubstr("aborted"));
  EXPECT_THAT(HttpClient::Download(plain_.Url("/ok"), target_).error, HasSubstr("aborted"));
  ExpectOldTargetAlone();
  HttpClient::ResumeAfterAbort();
  EXPECT_TRUE(HttpClient::Get(plain_.Url("/ok")).ok());
}

// HTTPS against servers whose certificates the test's own CA signed.
class HttpsTest : public HttpClientTest {
 protected:
  HttpsTest() {
    for (LoopbackServer* server : {&trusted_, &otherHost_}) {
      server->server().Get("/ok", [](const auto&, auto& res) {
        res.set_content("secure", "text/plain");
      });
      server->server().Get("/to-http", [this](const auto&, auto& res) {
        res.set_redirect(plain_.Url("/ok"), 302);
      });
      server->Start("https");
    }
  }

  TestCertificates certificates_{scratch_};
  LoopbackServer trusted_{certificates_.localCertificate, certificates_.localKey};
  LoopbackServer otherHost_{certificates_.otherCertificate, certificates_.otherKey};
};

TEST_F(HttpsTest, TrustedThroughTheConfiguredCa) {
  TrustCa(certificates_.ca);
  HttpResponse reply = HttpClient::Get(trusted_.Url("/ok"), options_);
  EXPECT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.body, "secure");
  reply = HttpClient::Download(trusted_.Url("/ok"), target_, options_);
  EXPECT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(ScratchFolder::ReadText(target_), "secure");
}

struct HttpsFailure {
  const char* name;
  bool trustCa;
  bool otherHost;
  const char* path;
  const char* error;
  friend void PrintTo(const HttpsFailure& c, std::ostream* os) { *os << c.name; }
};

class HttpsFailureTest : public HttpsTest, public testing::WithParamInterface<HttpsFailure> {};

TEST_P(HttpsFailureTest, IsRefusedAndLeavesTheTarget) {
  const HttpsFailure& c = GetParam();
  if (c.trustCa) TrustCa(certificates_.ca);
  const std::string url = (c.otherHost ? otherHost_ : trusted_).Url(c.path);
  EXPECT_THAT(HttpClient::Get(url, options_).error, HasSubstr(c.error));
  EXPECT_THAT(HttpClient::Download(url, target_, options_).error, HasSubstr(c.error));
  ExpectOldTargetAlone();
}

const HttpsFailure kHttpsFailures[] = {
    {"UnknownCa", false, false, "/ok", "certificate"},
    {"WrongHost", true, true, "/ok", "certificate"},
    {"HttpsToHttp", true, false, "/to-http", "from https to http refused"},
};

INSTANTIATE_TEST_SUITE_P(Http, HttpsFailureTest, testing::ValuesIn(kHttpsFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsTest, UnreadableCaFileIsAClearError) {
  TrustCa(scratch_.Path("no-such-ca.pem"));
  HttpResponse reply = HttpClient::Get(trusted_.Url("/ok"), options_);
  EXPECT_FALSE(reply.error.empty());
  EXPECT_FALSE(reply.ok());
}


// Many transfers in progress on their own threads: AbortAll stops them all,
// and no download leaves a file behind.
class HttpConcurrency : public HttpClientTest {};

TEST_F(HttpConcurrency, AbortStopsEveryTransferInProgress) {
  constexpr int kTransfers = 6;
  std::vector<HttpResponse> replies(kTransfers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTransfers; ++i) {
    threads.emplace_back([&, i] {
      const std::string url = plain_.Url("/drip");
      replies[i] = i % 2 ? HttpClient::Get(url)
                         : HttpClient::Download(url, downloads_ + std::to_string(i) + ".vda");
    });
  }
  for (int i = 0; i < 500 && dripped_ < 5 * kTransfers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HttpClient::AbortAll();
  for (std::thread& thread : threads) thread.join();
  for (const HttpResponse& reply : replies) EXPECT_THAT(reply.error, HasSubstr("aborted"));
  ExpectOldTargetAlone();
}

// Shut-down's first step, from another thread: calls waiting on a server
// that trickles for 100 s fail at once, whatever they are; a call that asks to
// be spared goes on until AbortAll().
TEST_F(HttpConcurrency, InterruptStopsTricklingCallsAtOnceAndSparesOnlyThoseThatAsk) {
  using namespace std::chrono_literals;
  const std::string url = plain_.Url("/trickle");
  HttpOptions spared = options_;
  spared.spareOnInterrupt = true;
  std::vector<std::future<HttpResponse>> stopped;
  stopped.push_back(std::async(std::launch::async, [&] { return HttpClient::Get(url, options_); }));
  stopped.push_back(std::async(std::launch::async, [&] { return HttpClient::Download(url, target_, options_); }));
  std::future<HttpResponse> goesOn = std::async(std::launch::async, [&] { return HttpClient::Get(url, spared); });
  for (int i = 0; i < 500 && dripped_ < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(dripped_.load(), 3);

  HttpClient::Interrupt();
  ASSERT_EQ(stopped[0].wait_for(5s), std::future_status::ready);
  EXPECT_THAT(stopped[0].get().error, HasSubstr("aborted"));
  ASSERT_EQ(stopped[1].wait_for(5s), std::future_status::ready);
  EXPECT_THAT(stopped[1].get().error, HasSubstr("aborted"));
  ExpectOldTargetAlone();
  EXPECT_THAT(HttpClient::Get(plain_.Url("/ok"), options_).error, HasSubstr("aborted"));
  EXPECT_THAT(HttpClient::Download(plain_.Url("/ok"), target_, options_).error, HasSubstr("aborted"));
  EXPECT_TRUE(HttpClient::Get(plain_.Url("/ok"), spared).ok());

  EXPECT_EQ(goesOn.wait_for(1500ms), std::future_status::timeout);  // still trickling
  HttpClient::AbortAll();
  ASSERT_EQ(goesOn.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(goesOn.get().error, HasSubstr("aborted"));
}

}  // namespace
