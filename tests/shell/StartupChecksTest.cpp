/*
 * Checks what start-up tells the user when something it needs is missing: a cache folder, a usable
 * lesson server setting, or a lesson page that loads. Most tests walk a table of cases and compare
 * the exact message or a telling part of it. Folder and settings cases work on real files in a
 * scratch folder and steer the code through environment variables, which have to be set before the
 * call that reads them. The reason texts are built first and then wrapped into a longer
 * explanation or note, so the tests check both layers together. The last test decodes the notice
 * page to see its escaped text.
 */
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

// A missing path gives false, as does a plain file. stat follows symbolic links, so a link to a
// directory counts as one.
bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each case: the cache folder's environment, and the box that ends the start
// (nullopt: the start goes on, with the cache folder made).
TEST(StartupChecksTest, TheFirstUnusableFolderEndsTheStart) {
  ScratchFolder scratch;
  // A plain file used as a parent folder: creating anything below it fails with ENOTDIR, the error
  // 20 that the "below a file" row expects on Linux.
  ScratchFolder::WriteText(scratch.Path("file"), "x");
  ::mkdir(scratch.Path("taken").c_str(), 0700);
  // Puts a file exactly where the cache folder would go, so the path exists but can't serve as a
  // directory.
  ScratchFolder::WriteText(scratch.Path("taken/Pemu10"), "x");
  // XDG_CACHE_HOME wins over HOME when both are usable, which is why the two failing rows with a
  // good HOME still name the scratch paths under "file" and "taken". Relative values count as not
  // set: "home" and "cache" end in the same box as no HOME at all.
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
    // Made anew for each row, so that every case sets both variables on an environment object of
    // its own.
    ScopedEnv env;
    env.Set("HOME", c.home);
    env.Set("XDG_CACHE_HOME", c.cacheHome);
    EXPECT_EQ(CheckStartupFolders(), c.box);
  }
  // Only the last row can have made this folder: it gives HOME alone, so the cache falls back to
  // .cache below it.
  EXPECT_TRUE(IsDirectory(scratch.Path("home/.cache/Pemu10")));
}

// Why there is no lesson page, the file's path and the README section, for
// each way the settings can lack a usable lesson server.
TEST(StartupChecksTest, SettingsExplanationNamesTheFileTheReasonAndTheReadmeSection) {
  const std::string path = "/opt/p/Pemu10.settings.json";
  // A problem with the file itself is reported ahead of the setting: its text is joined to "The
  // settings file ", as in "is a folder". An empty type means that the key is absent, and the JSON
  // type "array" is worded as "a list".
  const struct {
    const char* name;
    pemu::SettingsFileState state;
    LessonServerSetting server;
    const char* reason;
  } cases[] = {
      {"cut short", {path, true, "is not valid JSON (byte 29)"}, {}, "The settings file is not valid JSON (byte 29)"},
      {"number too large", {path, true, "has a number too large (byte 29)"}, {},
       "The settings file has a number too large (byte 29)"},
      {"a folder", {path, true, "is a folder"}, {}, "The settings file is a folder"},
      {"missing file", {path, false, ""}, {}, "The settings file does not exist"},
      {"no key", {path, true, ""}, {}, "does not name the lesson server (\"lessonServer\")"},
      {"a number", {path, true, ""}, {"number", ""}, "(\"lessonServer\") in the settings file is a number; it must be a string"},
      {"null", {path, true, ""}, {"null", ""}, "(\"lessonServer\") in the settings file is null; it must be a string"},
      {"a list", {path, true, ""}, {"array", ""}, "(\"lessonServer\") in the settings file is a list; it must be a string"},
      {"empty", {path, true, ""}, {"string", ""}, "(\"lessonServer\") in the settings file is empty"},
      {"a slash", {path, true, ""}, {"string", "/"}, "(\"lessonServer\") in the settings file is \"/\", which names no server"},
      {"slashes", {path, true, ""}, {"string", "///"}, "is \"///\", which names no server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = SettingsExplanation(c.state, c.server);
    EXPECT_THAT(NoLessonPageReason(c.state, c.server), HasSubstr(c.reason));
    // The long text must contain the short reason word for word, so that the window and standard
    // output can't disagree.
    EXPECT_THAT(text, HasSubstr(NoLessonPageReason(c.state, c.server)));
    EXPECT_THAT(text, HasSubstr("Settings file: " + path));
    EXPECT_THAT(text, HasSubstr("\"Settings file\" in README.md"));
    EXPECT_EQ(NoLessonPageReason(c.state, c.server).find('\n'), std::string::npos) << "one line on standard output";
  }
  // With a string that names a server there is nothing to explain, and both functions return empty
  // text.
  const LessonServerSetting usable{"string", "https://lessons.test"};
  EXPECT_EQ(SettingsExplanation({path, true, ""}, usable), "");
  EXPECT_EQ(NoLessonPageReason({path, true, ""}, usable), "");
}

// What the settings file holds under lessonServer, read through the settings.
TEST(StartupChecksTest, LessonServerSettingIsReadWithItsType) {
  ScratchFolder scratch;
  const std::string file = scratch.Path("settings.json");
  ScopedEnv env;
  // Set before the first Reload below, so that the settings are read from the scratch file.
  env.Set("PEMU_SETTINGS", file);
  const struct {
    const char* text;
    LessonServerSetting server;
  } cases[] = {
      {R"({"lessonServer": 42})", {"number", ""}},
      {R"({"lessonServer": ""})", {"string", ""}},
      {R"({"lessonServer": "https://lessons.test"})", {"string", "https://lessons.test"}},
      {R"({"supportAddress": "x"})", {"", ""}},
  };
  // A value of another type keeps its type name but no value: 42 is read as "number" with an empty
  // string. That is how an absent key, with both fields empty, stays distinct from a wrong one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchFolder::WriteText(file, c.text);
    // The file has just been rewritten; reloading makes the settings take up this row's text
    // before it is read.
    pemu::Settings::Reload();
    const LessonServerSetting read = ReadLessonServerSetting();
    EXPECT_EQ(read.type, c.server.type);
    EXPECT_EQ(read.value, c.server.value);
  }
  pemu::Settings::Reload();
}

// A lesson page that did not load names the likely fix for each way it
// fails, on one line; the page's note adds where the address comes from.
TEST(StartupChecksTest, LessonPageFailureNamesTheLikelyFix) {
  const std::string page = "/VardaWeb/default_modern.aspx?ContentProvider=kivo";
  // What error holds depends on kind: the browser's error text, the HTTP status as digits, or
  // nothing for a certificate. The expected reasons show the server as scheme, host and port, with
  // the host in lower case, and the start page without its query.
  const struct {
    LoadFailureKind kind;
    std::string url;
    const char* error;
    std::string reason;
  } cases[] = {
      {LoadFailureKind::kNoAnswer, "http://127.0.0.1:50999" + page, "net::ERR_CONNECTION_REFUSED",
       "the lesson server did not answer at http://127.0.0.1:50999 (net::ERR_CONNECTION_REFUSED): check that the "
       "lesson server runs at http://127.0.0.1:50999 and that this machine reaches it."},
      {LoadFailureKind::kRefusedPort, "http://127.0.0.1:9" + page, "net::ERR_UNSAFE_PORT",
       "the browser never connects to port 9, where the lesson server is said to be (http://127.0.0.1:9): serve "
       "the lesson page on another port, such as 443 or 8443, and name it in \"lessonServer\"."},
      {LoadFailureKind::kNoAnswer, "http://127.0.0.1:50999" + page, "Timed out: <strong jscontent=\"x\"></strong>",
       "the lesson server did not answer at http://127.0.0.1:50999 (Timed out): check that the lesson server runs "
       "at http://127.0.0.1:50999 and that this machine reaches it."},
      {LoadFailureKind::kErrorStatus, "http://127.0.0.1:8765/x" + page, "404",
       "the lesson server at http://127.0.0.1:8765 answered HTTP 404 for the start page "
       "http://127.0.0.1:8765/x/VardaWeb/default_modern.aspx: check that \"lessonServer\" names the server alone "
       "(scheme, host and port) and that it serves that page."},
      {LoadFailureKind::kUntrustedCertificate, "https://LESSONS.test" + page, "",
       "the lesson server at https://lessons.test has a certificate this machine does not trust: trust its "
       "certificate authority as \"Serving the lesson page over https\" in docs/lesson-page.md shows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string reason = LessonPageFailureReason(c.kind, c.url, c.error);
    EXPECT_EQ(reason, c.reason);
    const std::string note = LessonPageFailureNote(reason, "/opt/p/Pemu10.settings.json");
    // The reason starts in lower case so that it can follow other words; the note makes it a
    // sentence of its own. Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(note.rfind("The ", 0), 0u) << note;
    EXPECT_THAT(note, HasSubstr("\"lessonServer\" in the settings file: /opt/p/Pemu10.settings.json."));
  }
  // An empty path means that no settings file is in use, so the note names the variable that can
  // point to one.
  EXPECT_THAT(LessonPageFailureNote("x", ""), HasSubstr("(none; PEMU_SETTINGS may name one)"));
}

// The browser's texts of a failed load as the window and the error stream
// show them: none of its error page's markup.
TEST(StartupChecksTest, PlainErrorTextHasNoMarkup) {
  // Tags go but the text between them stays. What a removed tag leaves dangling at the ends goes
  // too: "address: <strong ...></strong>" loses its colon and blank. A tag cut off before its
  // closing bracket is dropped to the end.
  const struct {
    const char* error;
    const char* plain;
  } cases[] = {
      {"net::ERR_CONNECTION_REFUSED", "net::ERR_CONNECTION_REFUSED"},
      {"No webpage was found for the web address: <strong jscontent=\"failedUrl\"></strong>",
       "No webpage was found for the web address"},
      {"<strong jscontent=\"hostName\"></strong> is currently unable to handle this request.",
       "is currently unable to handle this request."},
      {"a <b>bold</b> word", "a bold word"},
      {"cut <strong", "cut"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainErrorText(c.error), c.plain) << c.error;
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
  // Each character adds six bits, and a byte is taken from the top as soon as eight are waiting.
  // For "TW", 19 and 22 give twelve bits, 010011010110; shifting right by 4 leaves 77, the letter
  // M, with four bits kept for the next byte. Padding ends the data.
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
  // The ampersands of the entities aren't escaped again, and the line break turns into a tag only
  // after escaping, or it would show as text.
  EXPECT_THAT(decoded, HasSubstr("a &lt;b&gt; &amp; &#34;c&#34;<br>d"));
}

}  // namespace
