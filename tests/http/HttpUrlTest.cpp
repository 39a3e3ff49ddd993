#include "platform/http/HttpUrl.h"

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
