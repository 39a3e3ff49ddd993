// The phoneme web service against a loopback server: the request byte for
// byte, the reading of the answer, failing servers and endpoints that are
// not allowed.
#include "app/lesson/WebServiceRequest.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/lesson/PhonemeDataResult.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "tests/lesson/ServiceTestSupport.h"

namespace {

// The result goes in unescaped, with the JSON's own quotes. Putting two answers one after the
// other gives a reply with two result elements.
std::string Answer(const std::string& result) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope><soap:Body>"
         "<GenSentencePhonemeDataResponse><GenSentencePhonemeDataResult>" +
         result + "</GenSentencePhonemeDataResult></GenSentencePhonemeDataResponse></soap:Body>"
         "</soap:Envelope>";
}

// The value is found by distance, not by parsing JSON: the four bytes `": "` after Phoneme are
// skipped and the text up to the next quote is taken. With `":"ni3"` the fourth byte is already
// the n, hence "i3". A reply that ends before the fourth byte, lacks the closing quote or has its
// result tags in the wrong order gives an empty string.
TEST(PhonemeDataResult, ReadsTheValueFourBytesAfterTheKey) {
  const struct {
    const char* what;
    std::string reply;
    std::wstring result;
  } cases[] = {
      {"the service's shape", Answer(R"({"Phoneme": "ni3 hao3"})"), L"ni3 hao3"},
      {"no blank after the colon", Answer(R"({"Phoneme":"ni3"})"), L"i3"},
      {"UTF-8 value", Answer("{\"Phoneme\": \"\xe3\x81\x82 a\"}"), L"\u3042 a"},
      {"only the first result", Answer(R"({"Phoneme": "one"})") + Answer(R"({"Phoneme": "two"})"),
       L"one"},
      {"empty reply", "", L""},
      {"no result element", "<html><body>500 Internal Server Error</body></html>", L""},
      {"no closing element", "<GenSentencePhonemeDataResult>{\"Phoneme\": \"x\"}", L""},
      {"closing before opening",
       "</GenSentencePhonemeDataResult><GenSentencePhonemeDataResult>{\"Phoneme\": \"x\"}", L""},
      {"no key", Answer(R"({"Tone": "x"})"), L""},
      {"value starts at the end", Answer(R"({"Phoneme": )"), L""},
      {"value without closing quote", Answer(R"({"Phoneme": "ni3)"), L""},
      {"empty value", Answer(R"({"Phoneme": ""})"), L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGenSentencePhonemeDataResult(c.reply), c.result) << c.what;
  }
}

class WebServiceRequestTest : public testing::Test {
 protected:
  // Routes are in place before Start, as requests can arrive from then on. The settings come last
  // and list this server's origin, without which its endpoints would be refused.
  WebServiceRequestTest() {
    server_.server().Post("/svc", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads request_ on its own, so both
        // sides take the mutex. The lock ends before the answer is filled in.
        std::lock_guard lock(mutex_);
        request_ = req;
      }
      ++requests_;
      res.set_content(Answer(R"({"Phoneme": "ni3 hao3"})"), "application/soap+xml");
    });
    server_.server().Post("/error", [](const auto&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><body>Server Error</body></html>", "text/html");
    });
    server_.server().Post("/silent", [this](const auto&, httplib::Response& res) {
      server_.Held();
      res.set_content(Answer(R"({"Phoneme": "late"})"), "application/soap+xml");
    });
    server_.server().Post("/moved", [](const auto&, httplib::Response& res) {
      res.set_redirect("/svc", 307);
    });
    server_.Start();
    WriteSettings(10000);
  }

  // The service's settings with this time limit of a whole call.
  void WriteSettings(int timeoutMs) {
    // Write replaces the settings as a whole: a key left out here is absent afterwards, not kept
    // from the previous call.
    settings_.Write({{"phonemeServiceNamespace", "https://lessons.example/Velmora"},
                     {"phonemeServiceAuthKey", "42"},
                     {"phonemeServiceAuthValue", "7331"},
                     {"phonemeServiceOrigins", {server_.Url("")}},
                     {"phonemeServiceTimeoutMs", timeoutMs}});
  }

  // Builds a new request object for each call. Its second argument, 1, appears as the Lang element
  // of the body.
  std::wstring Call(const std::string& path, const std::wstring& sentence = L"x") {
    CWebServiceRequest request(pemu::Utf8ToWide(server_.Url(path)), 1);
    return request.GenSentencePhonemeData(sentence);
  }

  ServiceSettings settings_;
  LoopbackServer server_;
  std::mutex mutex_;
  httplib::Request request_;
  // Counts calls to /svc alone. The other routes leave it untouched, so 0 after a call to /moved
  // shows that the redirect was not followed.
  std::atomic<int> requests_{0};
};

// Compares the body as one string, so even the order of attributes and the blanks between them
// count. The two Chinese characters must arrive as six UTF-8 bytes, and `>` is escaped as well as
// `&` and `<`.
TEST_F(WebServiceRequestTest, GoldenRequest) {
  EXPECT_EQ(Call("/svc", L"\u4f60\u597d & <b> c>d"), L"ni3 hao3");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(request_.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
            " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
            " xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<soap12:Header><AuthHeader xmlns=\"https://lessons.example/Velmora\">"
            "<authKey>42</authKey><authVal>7331</authVal></AuthHeader></soap12:Header>"
            "<soap12:Body><GenSentencePhonemeData xmlns=\"https://lessons.example/Velmora\">"
            "<Lang>1</Lang><Sentence>\xe4\xbd\xa0\xe5\xa5\xbd &amp; &lt;b&gt; c&gt;d</Sentence>"
            "</GenSentencePhonemeData></soap12:Body></soap12:Envelope>");
  EXPECT_EQ(request_.get_header_value("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(request_.get_header_value("User-Agent"), "MFC WebService/1.0");
}

TEST_F(WebServiceRequestTest, FailingServersGiveAnEmptyResult) {
  pemu::DiagCapture quiet;
  EXPECT_EQ(Call("/error"), L"");
  // Shortens the limit before the route that answers late, which would otherwise hold the test for
  // up to 10 seconds.
  WriteSettings(400);
  EXPECT_EQ(Call("/silent"), L"");  // bounded by the total time limit
  // Status 307 asks the client to repeat the POST with its body, so following it would send the
  // authentication header on to /svc and raise requests_.
  EXPECT_EQ(Call("/moved"), L"");   // the authentication values follow no redirect
  EXPECT_EQ(requests_.load(), 0);
  // The address is that of a server that did run. Once it is stopped, the call meets a port where
  // nothing answers.
  const std::string refused = server_.Url("/svc");
  server_.Stop();
  EXPECT_EQ(CWebServiceRequest(pemu::Utf8ToWide(refused), 2).GenSentencePhonemeData(L"x"), L"");
}

// The second server would answer properly, so an empty result alone proves little; the count of 0
// shows that no request got there. The other addresses cover a foreign scheme, text that is no URL
// and an empty string.
TEST_F(WebServiceRequestTest, EndpointsOutsideTheAllowedOriginsGetNoConnection) {
  LoopbackServer other;
  std::atomic<int> reached{0};
  other.server().Post("/svc", [&](const auto&, httplib::Response& res) {
    ++reached;
    res.set_content(Answer(R"({"Phoneme": "stolen"})"), "application/soap+xml");
  });
  other.Start();
  pemu::DiagCapture capture;
  for (const std::string& url : {other.Url("/svc"), std::string("file:///etc/passwd"),
                                 std::string("not a url"), std::string()}) {
    EXPECT_EQ(CWebServiceRequest(pemu::Utf8ToWide(url), 1).GenSentencePhonemeData(L"x"), L"") << url;
  }
  EXPECT_EQ(reached.load(), 0);
  // The refusal may name the address but must not print the authentication value.
  EXPECT_EQ(capture.error().find("7331"), std::string::npos);

  // Without a list the lesson server's origin is the one allowed.
  settings_.Write({{"lessonServer", other.Url("/lessons/")}, {"phonemeServiceAuthKey", "42"}});
  EXPECT_EQ(CWebServiceRequest(pemu::Utf8ToWide(other.Url("/svc")), 1).GenSentencePhonemeData(L"x"),
            L"stolen");
  EXPECT_EQ(Call("/svc"), L"");
  EXPECT_EQ(requests_.load(), 0);
}

// Every free-speech take calls the service: a refused endpoint is told once,
// with the setting that would allow it.
TEST_F(WebServiceRequestTest, ARefusedEndpointIsToldOncePerAddress) {
  static int run = 0;  // addresses of their own in each repetition of the test
  const std::string path = "/refused-" + std::to_string(++run);
  const std::string first = "http://127.0.0.1:1" + path, second = "http://127.0.0.1:2" + path;
  pemu::DiagCapture capture;
  // Six refused calls over two alternating addresses must give two messages. Remembering just the
  // last address would not be enough, since it changes with each call.
  for (int take = 0; take < 3; ++take) {
    for (const std::string& url : {first, second}) {
      EXPECT_EQ(CWebServiceRequest(pemu::Utf8ToWide(url), 1).GenSentencePhonemeData(L"x"), L"") << url;
    }
  }
  const std::string errors = capture.error();
  for (const std::string& url : {first, second}) {
    // The angle brackets belong to the search text: without them /refused-1 would also be found
    // inside /refused-10.
    const size_t at = errors.find("<" + url + ">");
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find("<" + url + ">", at + 1), std::string::npos) << errors;
  }
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("phonemeServiceOrigins"), std::string::npos) << errors;
}

// With no namespace configured it is built from the lesson server's origin: the host in lower
// case, the port kept, the path replaced by /Velmora. The authentication value is given out for
// the configured key and no other.
TEST(WebServiceRequestSettings, NamespaceAndAuthenticationValue) {
  ServiceSettings settings;
  settings.Write({{"lessonServer", "https://Lessons.Example:8443/app/"},
                  {"phonemeServiceAuthKey", "42"},
                  {"phonemeServiceAuthValue", "7331"}});
  EXPECT_EQ(CWebServiceRequest::ServiceNamespace(), "https://lessons.example:8443/Velmora");
  EXPECT_EQ(BuildAuthValue(L"42"), L"7331");
  EXPECT_EQ(BuildAuthValue(L"43"), L"");
  // With no settings at all, an empty key gets an empty value and the namespace is empty too.
  settings.Write(nlohmann::json::object());
  EXPECT_EQ(BuildAuthValue(L""), L"");
  EXPECT_EQ(CWebServiceRequest::ServiceNamespace(), "");
}

}  // namespace
