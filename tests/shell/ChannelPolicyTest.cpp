/*
 * Decides which web pages and local programs may give commands to the local servers. An
 * OriginPolicy built from a list of origins answers three questions, each tested with a table:
 * whether an arriving request is allowed, whether the browser may vouch for a request it is about
 * to send, and whether a CORS preflight passes. The page secret ties the first two together, since
 * a JSONP request has no Origin to show and needs the secret instead. The last test follows the
 * origin list back to the settings file. Those settings are shared by the whole process, so each
 * rewrite needs a reload and the end of the test has to undo them.
 */
#include "app/shell/core/ChannelPolicy.h"

#include <gtest/gtest.h>

#include "platform/settings/Settings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

// Has the form NewPageSecret gives, 32 lower-case hexadecimal digits. The wrong secret in the
// table differs only in its last digit, so a comparison that looks at the length or a prefix would
// be caught.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

// A field left out of the source means the request lacked that header, which is not the same as an
// empty one: no Origin at all can pass as a local tool, while an empty Origin is refused. In
// echoed, "" means that no origin is handed back.
struct CheckCase {
  const char* name;
  OriginPolicy::Source source;
  bool allowed;
  const char* echoed;
};

// The requests as a browser sends them, and what a local tool or another
// page can send.
TEST(ChannelPolicyTest, RequestOriginDecision) {
  // The final slash must not keep the first entry from matching an Origin header, which has none.
  // The second entry is no origin and must neither match anything nor spoil the first.
  const OriginPolicy policy({"https://lessons.example.org/", "not an origin"});
  const std::string_view lesson = "https://lessons.example.org";
  // Many rows differ from an allowed one in a single field, which shows what overrules what. An
  // allowed Origin passes alone but not with a navigate mode or a "style" destination, and the
  // right secret does not help an image. A foreign Origin is refused even beside the lesson's
  // Referer. A missing Sec-Fetch-Dest is no reason to refuse, but an empty one is.
  const CheckCase cases[] = {
      // The program's browser vouches for the page's scripts and images.
      {"JSONP of the lesson page, from https",
       {.secFetchSite = "cross-site", .secFetchMode = "no-cors", .pageSecret = kSecret}, true, ""},
      {"JSONP with a wrong secret", {.secFetchSite = "cross-site", .secFetchMode = "no-cors",
                                     .pageSecret = "0123456789abcdef0123456789abcdee"}, false, ""},
      {"JSONP with a shorter secret", {.secFetchSite = "cross-site", .pageSecret = "0123456789abcdef"}, false, ""},
      {"JSONP with an empty secret", {.secFetchSite = "cross-site", .pageSecret = ""}, false, ""},
      {"JSONP without the secret (a redirect, another page's script)",
       {.secFetchSite = "cross-site", .secFetchMode = "no-cors"}, false, ""},
      {"JSONP of an http page: its Referer alone does not vouch",
       {.referer = "https://lessons.example.org/l/1", .secFetchSite = "cross-site", .secFetchMode = "no-cors"},
       false, ""},
      // fetch and XHR.
      {"fetch of the lesson page", {.origin = lesson, .secFetchSite = "cross-site", .secFetchMode = "cors"},
       true, "https://lessons.example.org"},
      {"allowed Origin, other letter case", {.origin = "https://LESSONS.example.org"}, true,
       "https://LESSONS.example.org"},
      {"fetch of another page", {.origin = "https://evil.example", .referer = "https://lessons.example.org/",
                                 .secFetchSite = "cross-site", .secFetchMode = "cors"}, false, ""},
      {"Origin null (a sandboxed or redirected request)", {.origin = "null", .secFetchMode = "cors"}, false, ""},
      {"empty Origin", {.origin = ""}, false, ""},
      {"same host, other port", {.origin = "https://lessons.example.org:8443"}, false, ""},
      // Navigations: frames and redirects of any origin can make them.
      {"form POST of the lesson page", {.origin = lesson, .secFetchSite = "cross-site",
                                        .secFetchMode = "navigate"}, false, ""},
      {"frame navigation", {.referer = "https://lessons.example.org/", .secFetchSite = "cross-site",
                            .secFetchMode = "Navigate"}, false, ""},
      {"typed into another browser", {.secFetchSite = "none", .secFetchMode = "navigate"}, false, ""},
      // Local tools send no Sec-Fetch-Site.
      {"local tool", {}, true, ""},
      {"local tool with the page's Referer", {.referer = "https://lessons.example.org/l/1"}, true, ""},
      {"local tool with another Referer", {.referer = "https://evil.example/"}, false, ""},
      {"local tool with a Referer that hides another host",
       {.referer = "https://evil.example\\@lessons.example.org/"}, false, ""},
      {"local tool with a Referer that is no URL", {.referer = "lessons.example.org"}, false, ""},
      {"no Origin, Sec-Fetch-Site none", {.secFetchSite = "none"}, false, ""},
      {"no Origin, same-origin", {.secFetchSite = "same-origin"}, false, ""},
      // Only a script or fetch/XHR runs a command: not an image, font,
      // stylesheet, medium, frame or document another site puts on the page.
      {"the page's JSONP, for a script",
       {.secFetchSite = "cross-site", .secFetchMode = "no-cors", .secFetchDest = "script", .pageSecret = kSecret},
       true, ""},
      {"fetch, for nothing in particular", {.origin = lesson, .secFetchMode = "cors", .secFetchDest = "empty"}, true,
       "https://lessons.example.org"},
      {"an image with the secret", {.secFetchMode = "no-cors", .secFetchDest = "image", .pageSecret = kSecret}, false,
       ""},
      {"a font of the lesson's Origin", {.origin = lesson, .secFetchMode = "cors", .secFetchDest = "font"}, false, ""},
      {"a stylesheet", {.origin = lesson, .secFetchDest = "style"}, false, ""},
      {"a medium", {.origin = lesson, .secFetchDest = "audio"}, false, ""},
      {"a frame", {.origin = lesson, .secFetchDest = "iframe"}, false, ""},
      {"a document", {.secFetchDest = "document"}, false, ""},
      {"a report", {.origin = lesson, .secFetchDest = "report"}, false, ""},
      {"an empty destination", {.origin = lesson, .secFetchDest = ""}, false, ""},
      // A field given twice is judged by neither copy.
      {"the lesson's Origin, then another", {.origin = lesson, .repeated = true}, false, ""},
      {"the secret twice", {.pageSecret = kSecret, .repeated = true}, false, ""},
  };
  for (const CheckCase& c : cases) {
    // The second argument is the server's own secret, against which the one in the request is
    // held.
    const auto decision = policy.Check(c.source, kSecret);
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    // The origin is echoed in the letter case it was sent in, because a browser compares
    // Access-Control-Allow-Origin with its own origin exactly. Requests allowed by the secret or
    // as a local tool get no echo.
    EXPECT_EQ(decision.allowOrigin, c.echoed) << c.name;
  }
  // Without a secret of its own the server takes none.
  EXPECT_FALSE(policy.Check({.pageSecret = ""}, "").allowed);
  // The call above holds an empty secret against an empty one: they are equal, and it must still
  // be refused. Here a well-formed secret meets a server that has none. Neither request may fall
  // back to passing as a local tool, although one without any fields does so in the table.
  EXPECT_FALSE(policy.Check({.pageSecret = kSecret}, "").allowed);
}

TEST(ChannelPolicyTest, TheBrowserVouchesOnlyForTheAllowedPagesScriptsToTheLocalPorts) {
  const OriginPolicy policy({"https://lessons.example.org"});
  // The initiator is the origin of the page that makes the request, and script tells whether the
  // request loads a script. Vouching needs everything at once: an allowed initiator, a script, a
  // loopback host, and the scheme that belongs to the port. The rows after the first five each
  // break at least one of these.
  const struct {
    const char* url;
    const char* initiator;
    bool script;
    bool vouched;
  } cases[] = {
      {"http://localhost:50175/?cb&x&_=1", "https://lessons.example.org", true, true},
      {"https://localhost:50180/?cb&x&_=1", "https://lessons.example.org", true, true},
      {"http://127.0.0.1:50175/", "https://lessons.example.org", true, true},
      {"http://[::1]:50175/", "https://lessons.example.org", true, true},
      {"http://LOCALHOST:50175/", "https://lessons.example.org", true, true},
      // An image, stylesheet, font or medium: another site's stylesheet asks for
      // url() images in the page's name. Fetch, XHR, frames.
      {"http://localhost:50175/", "https://lessons.example.org", false, false},
      {"http://localhost:50175/", "https://evil.example", true, false},
      {"http://localhost:50175/", "", true, false},
      {"http://localhost:50175/", "null", true, false},
      {"https://localhost:50175/", "https://lessons.example.org", true, false},  // HPort is plain
      {"http://localhost:50180/", "https://lessons.example.org", true, false},   // HSPort is secure
      {"http://localhost:50176/", "https://lessons.example.org", true, false},
      {"http://evil.example:50175/", "https://lessons.example.org", true, false},
      {"http://localhost.evil.example:50175/", "https://lessons.example.org", true, false},
      {"https://lessons.example.org/x.js", "https://lessons.example.org", true, false},
      {"http://evil.example\\@localhost:50175/", "https://lessons.example.org", true, false},
  };
  for (const auto& c : cases) {
    // 50175 is the plain port and 50180 the secure one, so http with 50180 fails just as https
    // with 50175 does. In the row with a backslash, browsers end the host at the backslash and
    // would go to evil.example, whereas a parser that looks behind the '@' would see localhost.
    EXPECT_EQ(policy.VouchesFor(c.url, c.initiator, c.script, 50175, 50180), c.vouched)
        << c.url << " from " << c.initiator;
  }
  // A server that is not running has no port to vouch for.
  EXPECT_FALSE(policy.VouchesFor("https://localhost:50180/", "https://lessons.example.org", true, 50175, 0));
}

// The preflight of the page's CORS-mode scripts, which carry the secret
// header. Its answer echoes the Origin, so only an allowed origin written as
// a browser writes it passes.
TEST(ChannelPolicyTest, PreflightsAreAllowedOnlyForThePagesOwnRequests) {
  const OriginPolicy policy({"https://lessons.example.org"});
  using H = std::optional<std::string_view>;
  // An empty optional stands for a header that was not sent. A preflight without a header list
  // passes, as it asks for no extra header, but one without an Origin or a method does not.
  const struct {
    H origin, method, headers;
    bool allowed;
    // Set only in the last row, which otherwise equals the allowed third one, so its refusal comes
    // from the repetition alone.
    bool repeated = false;
  } cases[] = {
      {"https://lessons.example.org", "GET", "x-pemu-page-secret", true},
      {"https://lessons.example.org", "POST", "X-Pemu-Page-Secret", true},
      {"https://lessons.example.org", "GET", std::nullopt, true},
      {"https://lessons.example.org", "GET", " x-pemu-page-secret ,", true},
      {"https://evil.example", "GET", "x-pemu-page-secret", false},
      {"null", "GET", "x-pemu-page-secret", false},
      {std::nullopt, "GET", "x-pemu-page-secret", false},
      {"https://lessons.example.org", "PUT", "x-pemu-page-secret", false},
      {"https://lessons.example.org", "get", std::nullopt, false},
      {"https://lessons.example.org", std::nullopt, "x-pemu-page-secret", false},
      {"https://lessons.example.org", "POST", "x-pemu-page-secret,content-type", false},
      {"https://lessons.example.org", "GET", "x-pemu-page-secret-2", false},
      // Not a serialized origin, or given twice.
      {"https://lessons.example.org/x", "GET", std::nullopt, false},
      {"https://lessons.example.org/", "GET", std::nullopt, false},
      {"https://LESSONS.example.org", "GET", std::nullopt, false},
      {"HTTPS://lessons.example.org", "GET", std::nullopt, false},
      {"https://lessons.example.org:443", "GET", std::nullopt, false},
      {"https://user@lessons.example.org", "GET", std::nullopt, false},
      {"https://lessons.example.org", "GET", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    // Methods are compared exactly, so "get" fails, while header names ignore letter case. Blanks
    // and empty list items are skipped: " x-pemu-page-secret ," counts as the one known name. A
    // single unknown name, such as content-type, refuses the whole list.
    EXPECT_EQ(policy.AllowsPreflight({.origin = c.origin, .repeated = c.repeated}, c.method, c.headers), c.allowed)
        << c.origin.value_or("-") << " " << c.method.value_or("-") << " " << c.headers.value_or("-")
        << (c.repeated ? " (twice)" : "");
  }
}

TEST(ChannelPolicyTest, PageSecretsAreNewEachTime) {
  // Two calls in a row have to differ, so a constant or a value kept from the first call would
  // fail here.
  const std::string first = NewPageSecret(), second = NewPageSecret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(ChannelPolicyTest, AllowedOriginsComeFromTheSettings) {
  ScratchFolder scratch;
  ScopedEnv env;
  // Has to be set before the first reload, so that the test reads its scratch file and not the
  // settings of whoever runs it.
  env.Set("PEMU_SETTINGS", scratch.Path("settings.json"));

  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://Lessons.example.org/app/"})");
  pemu::Settings::Reload();
  // The server's address is cut down to its origin: the path /app/ goes and the host becomes
  // lower-case.
  EXPECT_EQ(AllowedOriginsFromSettings(), std::vector<std::string>{"https://lessons.example.org"});

  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://lessons.example.org",
                               "allowedOrigins": ["https://a.example", "http://b.example:8080/", "*"]})");
  pemu::Settings::Reload();
  // The lesson server is missing from the result because allowedOrigins takes its place. The "*"
  // is dropped rather than read as a wildcard, and the slash after 8080 goes.
  EXPECT_EQ(AllowedOriginsFromSettings(),
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));

  // The schools that serve lesson pages over plain http.
  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://lessons.example.org",
                               "secureOrigins": ["http://school.example", "http://10.0.0.7:8080",
                                                 "https://not.plain.example", "http://school.example/"]})");
  pemu::Settings::Reload();
  // Secure origins are added behind the lesson server in the order given. The https entry is left
  // out, and school.example with a slash is the same origin as the first, so it appears once.
  EXPECT_EQ(AllowedOriginsFromSettings(),
            (std::vector<std::string>{"https://lessons.example.org", "http://school.example",
                                      "http://10.0.0.7:8080"}));
  // An explicit list replaces both.
  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://lessons.example.org", "allowedOrigins": ["https://a.example"],
                               "secureOrigins": ["http://school.example"]})");
  pemu::Settings::Reload();
  EXPECT_EQ(AllowedOriginsFromSettings(), std::vector<std::string>{"https://a.example"});

  ScratchFolder::WriteText(scratch.Path("settings.json"), "{}");
  pemu::Settings::Reload();
  // Without any of the keys no page is allowed; there is no built-in default.
  EXPECT_TRUE(AllowedOriginsFromSettings().empty());
  // The variable goes first and the reload follows. The other way round, the settings would be
  // read from the scratch file once more and stay in force for later tests in this process.
  env.Unset("PEMU_SETTINGS");
  pemu::Settings::Reload();
}

}  // namespace
