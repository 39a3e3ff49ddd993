#include "app/shell/core/StartupChecks.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using testing::HasSubstr;

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each case: the cache folder's environment, and the box that ends the start
// (nullopt: the start goes on, with the cache folder made).
TEST(StartupChecksTest, TheFirstUnusableFolderEndsTheStart) {
  ScratchFolder scratch;
  ScratchFolder::WriteText(scratch.Path("file"), "x");
  ::mkdir(scratch.Path("taken").c_str(), 0700);
  ScratchFolder::WriteText(scratch.Path("taken/Pemu10"), "x");
  const struct {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> cacheHome;
    std::optional<std::string> box;
  } cases[] = {
      {"no HOME", std::nullopt, std::nullopt,
       "Cannot determine the local application data directory (0x00000002)."},
      {"relative folders only", "home", "cache",
       "Cannot determine the local application data directory (0x00000002)."},
      {"below a file", scratch.Path("home"), scratch.Path("file/sub"),
       "Cannot create the cache directory (error 20):\n" + scratch.Path("file/sub/Pemu10")},
      {"a file in its place", scratch.Path("home"), scratch.Path("taken"),
       "The cache path is not an accessible directory:\n" + scratch.Path("taken/Pemu10")},
      {"usable", scratch.Path("home"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("HOME", c.home);
    env.Set("XDG_CACHE_HOME", c.cacheHome);
    EXPECT_EQ(CheckStartupFolders(), c.box);
  }
  EXPECT_TRUE(IsDirectory(scratch.Path("home/.cache/Pemu10")));
}

// Why there is no lesson page, the file's path and the README section, for
// each way the settings can lack a lesson server.
TEST(StartupChecksTest, SettingsExplanationNamesTheFileTheReasonAndTheReadmeSection) {
  const struct {
    pemu::SettingsFileState state;
    const char* reason;
  } cases[] = {
      {{"/opt/p/Pemu10.settings.json", true, "is not valid JSON (byte 29)"}, "is not valid JSON (byte 29)"},
      {{"/opt/p/Pemu10.settings.json", false, ""}, "does not exist"},
      {{"/opt/p/Pemu10.settings.json", true, ""}, "does not name the lesson server (\"lessonServer\")"},
  };
  for (const auto& c : cases) {
    const std::string text = SettingsExplanation(c.state, "");
    EXPECT_THAT(text, HasSubstr(c.reason));
    EXPECT_THAT(text, HasSubstr("lessonServer"));
    EXPECT_THAT(text, HasSubstr("Settings file: /opt/p/Pemu10.settings.json"));
    EXPECT_THAT(text, HasSubstr("\"Settings file\" in README.md"));
    EXPECT_EQ(SettingsExplanation(c.state, "https://lessons.test"), "");
  }
}

TEST(StartupChecksTest, NoticePageIsLocalAndShowsTheTextEscaped) {
  const std::string url = NoticePageUrl("a <b> & \"c\"\nd");
  const std::string prefix = "data:text/html;charset=utf-8;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Decoded with the base64 program's rules: whole quads, padded.
  EXPECT_EQ((url.size() - prefix.size()) % 4, 0u);
  const std::string encoded = url.substr(prefix.size());
  std::string decoded;
  int bits = 0, value = 0;
  for (const char c : encoded) {
    if (c == '=') break;
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    value = (value << 6) | static_cast<int>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((value >> bits) & 0xff);
    }
  }
  EXPECT_THAT(decoded, HasSubstr("a &lt;b&gt; &amp; &#34;c&#34;<br>d"));
}

}  // namespace
