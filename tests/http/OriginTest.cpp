#include "platform/http/Origin.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Origin, OriginOfAUrl) {
  const struct {
    const char* url;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"https://lessons.example.org", "https://lessons.example.org"},
      {"https://Lessons.Example.ORG/path/page?x=1#top", "https://lessons.example.org"},
      {"HTTPS://lessons.example.org:443/", "https://lessons.example.org"},
      {"http://lessons.example.org:80", "http://lessons.example.org"},
      {"http://lessons.example.org:443", "http://lessons.example.org:443"},
      {"https://lessons.example.org:8443/x", "https://lessons.example.org:8443"},
      {"https://user:pw@lessons.example.org/", "https://lessons.example.org"},
      {"http://[::1]:50175/", "http://[::1]:50175"},
      {"http://[::1]/", "http://[::1]"},
      {"quillonap://localhost:50180/", "quillonap://localhost:50180"},
      {"null", nullptr},
      {"", nullptr},
      {"lessons.example.org", nullptr},
      {"https://", nullptr},
      {"https://:443/", nullptr},
      {"https://host:44x3/", nullptr},
      {"1http://host/", nullptr},
      {"https://ho st/", nullptr},
      // In http(s) a backslash ends the authority, as '/' does.
      {"https://evil.example\\@lessons.example.org/", "https://evil.example"},
      {"http://evil.example\\lessons.example.org", "http://evil.example"},
      {"HTTPS://lessons.example.org:8443\\x", "https://lessons.example.org:8443"},
      {"https://\\lessons.example.org/", nullptr},
      {"ftp://a\\b/", nullptr},
      // A colon or bracket outside one IPv6 literal makes no host.
      {"http://u@school.example:8080:/", nullptr},
      {"https://lessons.example.org:443:443/", nullptr},
      {"http://[::1]x:80/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[]/", nullptr},
      {"http://a]b/", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> origin = pemu::OriginOf(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin) << c.url << " gave " << origin.value_or("");
    } else {
      EXPECT_EQ(origin.value_or("(none)"), c.origin) << c.url;
    }
  }
}

// The wide set: every spelling a page or a setting may use for this machine.
TEST(Origin, HostsThatReachThisMachine) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"a.localhost", true},
      {"A.b.LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"0.0.0.0", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::]", true},
      {"[::ffff:7f00:1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::FFFF:7F01:203]", true},
      // The IPv4-mapped unspecified address connects as 0.0.0.0 does.
      {"[::ffff:0:0]", true},
      {"[::ffff:0.0.0.0]", true},
      {"[::FFFF:0000:0000]", true},
      {"[::ffff:0:1]", false},
      {"[::ffff:100:0]", false},
      {"128.0.0.1", false},
      {"126.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.2", false},
      {"1270.0.0.1", false},
      {"127.0.0.01", false},
      {"127.1", false},
      {"127.256.0.1", false},
      {"127.example.com", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      // libcurl asks DNS for a name with a trailing dot.
      {"localhost.", false},
      {"a.localhost.", false},
      {"127.0.0.1.", false},
      {"[::2]", false},
      {"[::ffff:8000:1]", false},
      {"[::1", false},
      {"::1", false},
      {"[::1]x", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pemu::ReachesThisMachine(c.host), c.local) << c.host;
}

// The narrow set: the names of the program's own servers, and the Host
// values the local servers answer.
TEST(Origin, HostMustNameTheLoopbackServer) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:50175", true},   {"LocalHost:50175", true},   {"127.0.0.1:50175", true},
      {"[::1]:50175", true},       {"localhost", false},        {"localhost:50176", false},
      {"localhost:050175", false}, {"evil.example:50175", false}, {"127.0.0.2:50175", false},
      {"localhost.:50175", false}, {"", false},                 {"[::1]", false},
      {"localhost:50175:50175", false},
      // Reach this machine, but the program never gives its servers these names.
      {"a.localhost:50175", false}, {"0.0.0.0:50175", false},   {"[::ffff:7f00:1]:50175", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pemu::IsLocalServerHost(c.host, 50175), c.allowed) << c.host;
  for (const char* name : {"localhost", "LOCALHOST", "127.0.0.1", "[::1]"}) {
    EXPECT_TRUE(pemu::IsLocalServerName(name)) << name;
  }
  for (const char* name : {"a.localhost", "127.0.0.2", "0.0.0.0", "[::]", "[0::1]", "localhost.", ""}) {
    EXPECT_FALSE(pemu::IsLocalServerName(name)) << name;
  }
}

}  // namespace
