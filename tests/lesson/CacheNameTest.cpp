// URL splitting and the cache names of sentence files and packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/lesson/CacheName.h"

namespace {

struct SplitCase {
  const char* url;
  bool splits;
  const char* scheme;
  const char* host;
  int port;
  const char* path;
};

TEST(CacheNameTest, SplitsHttpAndHttpsUrlsOnly) {
  const SplitCase cases[] = {
      {"https://lessons.example/u1/s3.vda", true, "https", "lessons.example", 443, "/u1/s3.vda"},
      {"http://127.0.0.1:8080/a.vda?v=2&x=%41", true, "http", "127.0.0.1", 8080, "/a.vda?v=2&x=A"},
      {"HTTP://Host/x", true, "http", "Host", 80, "/x"},
      {"http://user:pw@host:81/x", true, "http", "host", 81, "/x"},
      {"http://[::1]:8443/x", true, "http", "[::1]", 8443, "/x"},
      {"http://[::1]/x", true, "http", "[::1]", 80, "/x"},
      {"http://host?q", true, "http", "host", 80, "?q"},
      {"http://host", true, "http", "host", 80, ""},
      {"http://host/%zz%4", true, "http", "host", 80, "/%zz%4"},
      {"http://lessons.example\\@evil.example/a.vda", true, "http", "lessons.example", 80,
       "\\@evil.example/a.vda"},
      {"https://host:8443\\a.vda", true, "https", "host", 8443, "\\a.vda"},
      {"file:///etc/passwd", false, "", "", 0, ""},
      {"ftp://host/a.vda", false, "", "", 0, ""},
      {"lessons.example/a.vda", false, "", "", 0, ""},
      {"http:///a.vda", false, "", "", 0, ""},
      {"http://host:0/a", false, "", "", 0, ""},
      {"http://host:65536/a", false, "", "", 0, ""},
      {"http://host:8o/a", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const SplitCase& c : cases) {
    const std::optional<UrlParts> parts = SplitUrl(c.url);
    ASSERT_EQ(parts.has_value(), c.splits) << c.url;
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
}

struct StemCase {
  const char* path;
  const char* extension;
  const char* stem;
};

TEST(CacheNameTest, MakesOneFileNameInTheCacheFolder) {
  const StemCase cases[] = {
      {"/u1/s3.vda", ".vda", "/c/-u1-s3"},
      {"/u1/s3.vda?v=2", ".vda", "/c/-u1-s3_vda-v=2"},
      {"/u1/s3.vda?v=3", ".vda", "/c/-u1-s3_vda-v=3"},
      {"/u1/pack.vdas", "vdas", "/c/-u1-pack_"},
      {"/u1/s3.VDA", ".vda", "/c/-u1-s3_VDA"},
      {"/a", ".vda", "/c/-a"},
      {"", ".vda", "/c/"},
      {"/../../etc/x.vda", ".vda", "/c/-__-__-etc-x"},
      {"/a\"#%*:<>?\\|b.vda", ".vda", "/c/-a----------b"},
      {"/a\x01\x1f\x7f\nb.vda", ".vda", "/c/-a----b"},
      {"/\xe4\xbd\xa0\xe5\xa5\xbd.vda", ".vda", "/c/-\xe4\xbd\xa0\xe5\xa5\xbd"},
  };
  for (const StemCase& c : cases) {
    EXPECT_EQ(CacheStem("/c/", c.path, c.extension), c.stem) << c.path;
  }
}

TEST(CacheNameTest, URLsOfOneListMeetingOnANameGetNamesOfTheirOwn) {
  CacheNames names;
  const struct {
    const char* url;
    const char* stem;
    const char* name;  // what the claim gives
  } claims[] = {
      {"http://a/u1/s0.vda", "/c/-u1-s0", "/c/-u1-s0.vda"},
      {"http://a/u1-s0.vda", "/c/-u1-s0", nullptr},      // '/' against '-'
      {"http://b/u1/s0.vda", "/c/-u1-s0", nullptr},      // another host
      {"http://a/u1/s0.vda", "/c/-u1-s0", "/c/-u1-s0.vda"},  // the same URL again
      {"http://a/u1/s0_x.vda", "/c/-u1-s0_x", "/c/-u1-s0_x.vda"},
  };
  std::set<std::string> given;
  for (const auto& c : claims) {
    const std::string name = names.Claim(c.url, c.stem, ".vda");
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name) << c.url;
    } else {
      EXPECT_THAT(name, testing::MatchesRegex("/c/-u1-s0~[0-9a-f]{8}\\.vda")) << c.url;
    }
    given.insert(name);
    EXPECT_EQ(names.Claim(c.url, c.stem, ".vda"), name) << c.url;  // stable within the list
  }
  EXPECT_EQ(given.size(), 4u);
}

}  // namespace
