// The start URL and the encoding of query values.
#include <gtest/gtest.h>

#include "app/shell/core/StartUrl.h"

namespace {

// One row of the encoding table. GoogleTest appends name to the test's own name, so it has to be
// unique and hold only letters, digits and underscores.
struct EncodeCase {
  const char* name;
  // A std::string rather than a C string, because the Controls row carries a NUL byte in the
  // middle; its explicit length of 8 keeps the bytes after it.
  std::string value;
  std::string encoded;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct's raw bytes would appear in the output.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }


class EncodeQueryValueTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeQueryValueTest, EncodesWhatWouldChangeTheQuery) {
  EXPECT_EQ(EncodeQueryValue(GetParam().value), GetParam().encoded);
}

// A percent sign passes through unchanged, so an already encoded value isn't encoded twice: "50%25
// off" gains only the %20 for its blank. A plus does become %2B, since query parsers may read a
// bare one as a blank.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeQueryValueTest,
    testing::Values(
        EncodeCase{"Plain", "abc", "abc"},
        EncodeCase{"KeyAndFragment", "a b&HPort=1#x", "a%20b%26HPort=1%23x"},
        EncodeCase{"PlusIsNoBlank", "1+1", "1%2B1"},
        EncodeCase{"NonAscii", "\xC3\xA9", "%C3%A9"},
        EncodeCase{"Controls", std::string("a\tb\nc\0d\x7F", 8), "a%09b%0Ac%00d%7F"},
        EncodeCase{"ForbiddenInQuery", "\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        EncodeCase{"UrlKeepsItsShape", "https://x.example/a/b?c=d;e:f@g,h!$'()*~",
                   "https://x.example/a/b?c=d;e:f@g,h!$'()*~"},
        EncodeCase{"PercentStays", "50%25 off", "50%25%20off"},
        EncodeCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(StartUrlTest, HomeUrlCarriesTheKeysInOrder) {
  StartUrlValues values;
  values.serverPage = ServerPageUrl("https://lessons.example.org/");
  values.cultureName = "zh-TW";
  values.httpPort = 50182;
  values.httpsPort = 50180;
  EXPECT_EQ(BuildHomeUrl(values),
            "https://lessons.example.org/VardaWeb/default_modern.aspx?ContentProvider=kivo&OS=WIN"
            "&Version=10.0.0200&CultureName=zh-TW&HPort=50182&Prod=Pemu&HSPort=50180");
}

// Both ports keep their defaults here. The missing HTTP port is still written, as HPort=0, while
// the missing HTTPS port drops its key altogether.
TEST(StartUrlTest, ServersThatDidNotStartGiveHPortZeroAndNoHSPort) {
  StartUrlValues values;
  values.serverPage = ServerPageUrl("https://lessons.example.org");
  values.cultureName = "en-US&HPort=9";  // no value can add a key
  const std::string url = BuildHomeUrl(values);
  // The ampersand in the culture name comes out as %26, so its "HPort=9" stays part of that value
  // and the real HPort=0 follows it.
  EXPECT_NE(url.find("&CultureName=en-US%26HPort=9&HPort=0&Prod=Pemu"), std::string::npos) << url;
  EXPECT_EQ(url.find("HSPort"), std::string::npos) << url;
}

// No server gives no page, rather than a bare path. Trailing slashes are dropped however many
// there are, and the logout address is the page's address with its last segment replaced.
TEST(StartUrlTest, ServerPageAndLogoutPage) {
  EXPECT_EQ(ServerPageUrl(""), "");
  EXPECT_EQ(ServerPageUrl("http://lesson.test:8080//"),
            "http://lesson.test:8080/VardaWeb/default_modern.aspx");
  EXPECT_EQ(LogoutUrl(ServerPageUrl("https://lessons.example.org")),
            "https://lessons.example.org/VardaWeb/LogoutAndBackToServerInit.aspx");
}

// Only the start page itself earns the advice on the lessonServer setting;
// other pages of the lesson server are named as themselves.
TEST(StartUrlTest, WhichLoadIsTheStartPage) {
  // The capital L shows that the host is compared without regard to case, while the
  // DEFAULT_modern.aspx row shows that the path isn't. Port 443 equals no port for https, and a
  // query or fragment makes no difference.
  const std::string page = ServerPageUrl("https://Lessons.example.org/x");
  const struct {
    const char* url;
    bool startPage;
  } cases[] = {
      {"https://lessons.example.org/x/VardaWeb/default_modern.aspx?ContentProvider=kivo&HPort=1", true},
      {"https://lessons.example.org:443/x/VardaWeb/default_modern.aspx#top", true},
      {"https://lessons.example.org/x/VardaWeb/default_modern.aspx", true},
      {"https://lessons.example.org/lesson/unit2.html", false},
      {"https://lessons.example.org/x/VardaWeb/LogoutAndBackToServerInit.aspx", false},
      {"https://lessons.example.org/x/VardaWeb/default_modern.aspx/more", false},
      {"https://lessons.example.org/x/VardaWeb/DEFAULT_modern.aspx", false},
      {"http://lessons.example.org/x/VardaWeb/default_modern.aspx", false},
      {"https://lessons.example.org:8443/x/VardaWeb/default_modern.aspx", false},
      {"https://evil.example/x/VardaWeb/default_modern.aspx", false},
      {"https://lessons.example.org", false},
      {"data:text/html,x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerPage(c.url, page), c.startPage) << c.url;
  // With no lesson server set, the page is empty and must match no address.
  EXPECT_FALSE(IsServerPage("https://lessons.example.org/VardaWeb/default_modern.aspx", ""));
}

}  // namespace
