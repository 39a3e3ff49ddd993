// The ways a URL may name this machine, for the tests that a proxy of the
// environment never gets a request meant for it: spellings the HTTP client
// refuses, spellings it takes and sends direct, and a host that only the
// proxy knows (which shows the proxy is taken where it applies). Each goes
// to a server on 127.0.0.1:port, directly and as a redirect's target.
//
//   const std::vector<Spelling> spellings = Spellings(port);
//   const Redirector redirector(spellings, "/s0.vda");
//   ForEachSpelling(spellings, redirector, "/s0.vda",
//                   [&](const SpellingCall& c) { Call(c.url); });
//
// A caller that shows the client's refusal in a box checks all of it with
// ExpectNoSpellingReachesAProxy.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/Diagnostics.h"
#include "platform/notifier/Notifier.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/LoopbackServer.h"
#include "tests/support/ScopedLocale.h"

struct Spelling {
  enum Fate { kRefused, kDirect, kProxied };
  std::string authority;  // host and port as written
  Fate fate;              // in a UTF-8 locale
  // An international name: libcurl converts it only in a UTF-8 locale, so
  // in the C locale it is refused.
  bool international = false;
  // The server answers it when it goes direct (localhost. depends on DNS).
  bool answers = true;

  std::string Url(const std::string& path) const { return "http://" + authority + path; }
  Fate FateIn(bool utf8) const { return international && !utf8 ? kRefused : fate; }
  friend void PrintTo(const Spelling& s, std::ostream* os) { *os << s.authority; }
};

inline std::vector<Spelling> Spellings(int port) {
  const std::string p = std::to_string(port);
  return {
      // libcurl reads another host or port than the one written.
      {"127.1:" + p, Spelling::kRefused},
      {"0x7f.1:" + p, Spelling::kRefused},
      {"2130706433:" + p, Spelling::kRefused},
      {"127.000.000.001:" + p, Spelling::kRefused},
      {"0:" + p, Spelling::kRefused},
      {"[0:0:0:0:0:0:0:1]:" + p, Spelling::kRefused},
      {"127.0.0.1:0" + p, Spelling::kRefused},
      {"%31%32%37.0.0.1:" + p, Spelling::kRefused},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1:" + p, Spelling::kRefused, true},  // full-width "127" .1
      {"127.0.0.1\xef\xbc\x8f" "x:" + p, Spelling::kRefused, true},  // a full-width solidus
      // Taken, and this machine.
      {"[::ffff:0.0.0.0]:" + p, Spelling::kDirect},
      {"[::ffff:0:0]:" + p, Spelling::kDirect},
      {"localhost.:" + p, Spelling::kDirect, false, false},
      {"\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:" +
           p,
       Spelling::kDirect, true},  // full-width "localhost"
      {"\xe2\x80\x8b" "127.0.0.1:" + p, Spelling::kDirect, true},  // a zero-width space first
      // Another host, which only the proxy could reach.
      {"lessons.test:" + p, Spelling::kProxied},
  };
}

// Answers GET and POST of "/to/<n>" with a redirect to the n-th spelling's
// URL of path (307, so that a POST stays one).
class Redirector {
 public:
  Redirector(const std::vector<Spelling>& spellings, const std::string& path) {
    for (const Spelling& s : spellings) targets_.push_back(s.Url(path));
    auto redirect = [this](const httplib::Request& request, httplib::Response& response) {
      const size_t n = std::stoul(request.matches[1]);
      if (n < targets_.size()) response.set_redirect(targets_[n], 307);
    };
    // The body is not read as a form (cpp-httplib refuses the upload's
    // multipart headers): it only goes on to the target.
    server_.server().set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      const_cast<httplib::Request&>(request).headers.erase("Content-Type");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.server().Get(R"(/to/(\d+))", redirect);
    server_.server().Post(R"(/to/(\d+))", redirect);
    server_.Start();
  }
  std::string To(size_t n) const { return server_.Url("/to/" + std::to_string(n)); }

 private:
  std::vector<std::string> targets_;
  LoopbackServer server_;
};

// One URL that spells this machine: as written, or the redirector's whose
// target is the spelling.
struct SpellingCall {
  const Spelling& spelling;
  size_t index;  // in Spellings()
  bool redirected;
  std::string url;
};

// Calls each(SpellingCall) for every spelling's URL of path, as written and
// as a redirect's target, each in a trace that names it.
template <typename Each>
void ForEachSpelling(const std::vector<Spelling>& spellings, const Redirector& redirector,
                     const std::string& path, Each each) {
  for (size_t n = 0; n < spellings.size(); ++n) {
    const Spelling& s = spellings[n];
    for (const bool redirected : {false, true}) {
      SCOPED_TRACE(s.authority + (redirected ? " as a redirect's target" : ""));
      each(SpellingCall{s, n, redirected, redirected ? redirector.To(n) : s.Url(path)});
    }
  }
}

// For a caller of the HTTP client that shows a failure in a box, with
// `proxy` as the environment's proxy and in a UTF-8 locale: call(SpellingCall)
// is made for every spelling of 127.0.0.1:port with path. Only another host
// goes through the proxy; a refused spelling makes the call return `refused`
// and show one box that begins with box(SpellingCall), and the log holds
// `logged` (by default, that the URL is not in the plain form; "" for a
// caller that logs nothing); a spelling that goes direct and is answered has
// its result checked by answered(result).
template <typename Call, typename Result, typename Box, typename Answered>
void ExpectNoSpellingReachesAProxy(FakeProxy& proxy, int port, const std::string& path, Call call,
                                   const Result& refused, Box box, Answered answered,
                                   const std::string& logged = "plain form") {
  const ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok()) << ScopedLocale::kHowToInstall;
  const std::vector<Spelling> spellings = Spellings(port);
  const Redirector redirector(spellings, path);
  ForEachSpelling(spellings, redirector, path, [&](const SpellingCall& c) {
    auto boxes = std::make_shared<pemu::RecordingNotifier>();
    const pemu::ScopedNotifier installed(boxes);
    pemu::DiagCapture quiet;
    const auto result = call(c);
    const Spelling::Fate fate = c.spelling.FateIn(true);
    EXPECT_EQ(proxy.TakeConnections(), fate == Spelling::kProxied ? 1 : 0);
    if (fate == Spelling::kRefused) {
      EXPECT_EQ(result, refused);
      EXPECT_THAT(boxes->texts(), testing::ElementsAre(testing::StartsWith(box(c))));
      if (!logged.empty()) {
        EXPECT_THAT(quiet.text(), testing::HasSubstr(logged));
      }
    } else if (fate == Spelling::kDirect && c.spelling.answers) {
      answered(result);
    }
  });
}
