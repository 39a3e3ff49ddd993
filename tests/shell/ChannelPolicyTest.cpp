#include "ChannelPolicy.h"

#include <gtest/gtest.h>

#include "ScopedEnv.h"
#include "ScratchFolder.h"
#include "Settings.h"

namespace {

struct OriginCase {
  const char* url;
  const char* origin;  // nullptr: none
};

TEST(ChannelPolicyTest, OriginOfAUrl) {
  const OriginCase cases[] = {
      {"https://lessons.example.org", "https://lessons.example.org"},
      {"https://Lessons.Example.ORG/path/page?x=1#top", "https://lessons.example.org"},
      {"HTTPS://lessons.example.org:443/", "https://lessons.example.org"},
      {"http://lessons.example.org:80", "http://lessons.example.org"},
      {"http://lessons.example.org:443", "http://lessons.example.org:443"},
      {"https://lessons.example.org:8443/x", "https://lessons.example.org:8443"},
      {"https://user:pw@lessons.example.org/", "https://lessons.example.org"},
      {"http://[::1]:50175/", "http://[::1]:50175"},
      {"http://[::1]/", "http://[::1]"},
      {"null", nullptr},
      {"", nullptr},
      {"lessons.example.org", nullptr},
      {"https://", nullptr},
      {"https://:443/", nullptr},
      {"https://host:44x3/", nullptr},
      {"1http://host/", nullptr},
      {"https://ho st/", nullptr},
  };
  for (const OriginCase& c : cases) {
    std::optional<std::string> origin = OriginOf(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin) << c.url << " gave " << origin.value_or("");
    } else {
      EXPECT_EQ(origin.value_or("(none)"), c.origin) << c.url;
    }
  }
}

struct CheckCase {
  const char* name;
  std::optional<std::string_view> origin, referer, secFetchSite;
  bool allowed;
  const char* echoed;
};

TEST(ChannelPolicyTest, RequestOriginDecision) {
  const OriginPolicy policy({"https://lessons.example.org/", "not an origin"});
  const CheckCase cases[] = {
      {"allowed Origin", "https://lessons.example.org", {}, "cross-site", true,
       "https://lessons.example.org"},
      {"allowed Origin, other letter case", "https://LESSONS.example.org", {}, {}, true,
       "https://LESSONS.example.org"},
      {"other Origin", "https://evil.example", "https://lessons.example.org/", {}, false, ""},
      {"Origin null", "null", {}, {}, false, ""},
      {"empty Origin", "", {}, {}, false, ""},
      {"allowed Referer", {}, "https://lessons.example.org/lesson/1?a=b", "cross-site", true, ""},
      {"other Referer", {}, "https://evil.example/", {}, false, ""},
      {"same host, other port", "https://lessons.example.org:8443", {}, {}, false, ""},
      {"neither, Sec-Fetch-Site absent", {}, {}, {}, true, ""},
      {"neither, Sec-Fetch-Site none", {}, {}, "none", true, ""},
      {"neither, cross-site", {}, {}, "cross-site", false, ""},
      {"neither, same-site", {}, {}, "same-site", false, ""},
      {"neither, same-origin", {}, {}, "same-origin", false, ""},
  };
  for (const CheckCase& c : cases) {
    const auto decision = policy.Check(c.origin, c.referer, c.secFetchSite);
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    EXPECT_EQ(decision.allowOrigin, c.echoed) << c.name;
  }
}

TEST(ChannelPolicyTest, AllowedOriginsComeFromTheSettings) {
  ScratchFolder scratch;
  ScopedEnv env;
  env.Set("PEMU_SETTINGS", scratch.Path("settings.json"));

  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://Lessons.example.org/app/"})");
  pemu::Settings::Reload();
  EXPECT_EQ(AllowedOriginsFromSettings(), std::vector<std::string>{"https://lessons.example.org"});

  ScratchFolder::WriteText(scratch.Path("settings.json"),
                           R"({"lessonServer": "https://lessons.example.org",
                               "allowedOrigins": ["https://a.example", "http://b.example:8080/", "*"]})");
  pemu::Settings::Reload();
  EXPECT_EQ(AllowedOriginsFromSettings(),
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));

  ScratchFolder::WriteText(scratch.Path("settings.json"), "{}");
  pemu::Settings::Reload();
  EXPECT_TRUE(AllowedOriginsFromSettings().empty());
  env.Unset("PEMU_SETTINGS");
  pemu::Settings::Reload();
}

TEST(ChannelPolicyTest, HostMustNameTheLoopbackServer) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:50175", true},   {"LocalHost:50175", true},   {"127.0.0.1:50175", true},
      {"[::1]:50175", true},       {"localhost", false},        {"localhost:50176", false},
      {"localhost:050175", false}, {"evil.example:50175", false}, {"127.0.0.2:50175", false},
      {"localhost.:50175", false}, {"", false},                 {"[::1]", false},
      {"localhost:50175:50175", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host, 50175), c.allowed) << c.host;
}

}  // namespace
