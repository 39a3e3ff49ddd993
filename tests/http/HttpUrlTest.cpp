#include "platform/http/HttpUrl.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/http/ThisMachineSpellings.h"

namespace {

TEST(HttpUrl, PartsAndOriginOfHttpUrls) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* origin;
  } cases[] = {
      {"https://Lessons.Example/VardaWeb/x.asmx?a=1", "https", "lessons.example", 443,
       "https://lessons.example"},
      {"HTTP://127.0.0.1:8080/a?b#c", "http", "127.0.0.1", 8080, "http://127.0.0.1:8080"},
      {"https://h.example:443/", "https", "h.example", 443, "https://h.example"},
      {"http://h.example:443/", "http", "h.example", 443, "http://h.example:443"},
      {"http://[::1]:81/", "http", "[::1]", 81, "http://[::1]:81"},
      {"https://user:pw@h.example/", "https", "h.example", 443, "https://h.example"},
  };
  for (const auto& c : cases) {
    auto parts = pemu::ParseHttpUrl(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->origin, c.origin) << c.url;
  }
}

TEST(HttpUrl, EverythingElseIsRefused) {
  for (const char* url : {"", "no url at all", "ftp://h.example/x", "file:///etc/passwd",
                          "javascript:alert(1)", "https://", "https:///path", "http://h:99999/",
                          "http://a b/", "https://h.example/\r\nX: y",
                          // libcurl would call another host or port than the origin names.
                          "https://evil.example\\@lessons.example.org/", "http://127.1/",
                          "http://h.example:0080/"}) {
    EXPECT_FALSE(pemu::ParseHttpUrl(url)) << url;
  }
  EXPECT_FALSE(pemu::ParseHttpUrl(std::string("https://h.example/\0x", 20)));
}

// libcurl connects to an international name in its IDNA form, which it
// makes by the locale's character set: in a UTF-8 locale the parts name that
// form; in the C locale, where libcurl cannot make it, the URL is refused.
TEST(HttpUrl, InternationalNamesAreJudgedInTheFormLibcurlConnectsTo) {
  const struct {
    const char* url;
    const char* host;  // in a UTF-8 locale; nullptr: refused
    const char* origin;
    bool loopback;
  } cases[] = {
      {"https://b\xc3\xbc" "cher.example/x", "xn--bcher-kva.example", "https://xn--bcher-kva.example", false},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f"
       "\xef\xbd\x93\xef\xbd\x94:81/",
       "localhost", "http://localhost:81", true},
      {"http://\xe2\x80\x8b" "127.0.0.1:81/", "127.0.0.1", "http://127.0.0.1:81", true},
      {"http://a.\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f"
       "\xef\xbd\x93\xef\xbd\x94./",
       "a.localhost.", "http://a.localhost.", true},
      // The IDNA form is itself a spelling libcurl rewrites, or names another host.
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1/", nullptr, nullptr, false},
      {"http://127.0.0.1\xef\xbc\x8f" "evil.example/", nullptr, nullptr, false},
      {"http://127.0.0.1\xef\xbc\x9a" "81/", nullptr, nullptr, false},
  };
  for (const char* locale : {"C.UTF-8", "C"}) {
    const ScopedLocale scoped(locale);
    ASSERT_TRUE(scoped.ok()) << ScopedLocale::kHowToInstall;
    const bool utf8 = std::string(locale) != "C";
    for (const auto& c : cases) {
      const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(c.url);
      if (!utf8 || c.host == nullptr) {
        EXPECT_FALSE(parts) << locale << " " << c.url << " gave " << (parts ? parts->host : "");
        continue;
      }
      ASSERT_TRUE(parts) << locale << " " << c.url;
      EXPECT_EQ(parts->host, c.host);
      EXPECT_EQ(parts->origin, c.origin);
      EXPECT_EQ(parts->IsLoopback(), c.loopback) << c.url;
    }
  }
}

// A trailing dot leaves the name to DNS, which is as likely to answer this
// machine for it: no proxy may have it either.
TEST(HttpUrl, ATrailingDotStillReachesThisMachine) {
  for (const char* url : {"http://localhost./", "http://a.localhost.:81/", "http://127.0.0.1./"}) {
    const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_TRUE(parts->IsLoopback()) << url;
  }
  EXPECT_FALSE(pemu::ParseHttpUrl("http://lessons.example./")->IsLoopback());
}

}  // namespace
