/*
 * Checks how settings are read from one JSON file, which defaults apply and what is reported when
 * the file or a value is unusable. The file is read on the first request after Reload and then
 * kept in memory, so the tests write the file, reload, start capturing diagnostics and only then
 * ask for values. The path comes from an environment variable, or else lies beside the executable.
 * Diagnostics may name the file or the key but must not show the values.
 */
#include "platform/settings/Settings.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using pemu::Settings;
using testing::HasSubstr;
using testing::Not;

// Each test points PEMU_SETTINGS at its own file and reloads.
class SettingsTest : public testing::Test {
 protected:
  // Reload drops what is in memory and leaves the reading to the next request. A capture set up
  // after Use therefore still sees the messages about the file.
  void Use(const std::string& text) {
    ScratchFolder::WriteText(file_, text);
    Settings::Reload();
  }
  // Runs before the members are destroyed, so no later test gets values from this test's file.
  void TearDown() override { Settings::Reload(); }

  // Must stay ahead of file_, whose initial value is a path inside this folder.
  ScratchFolder scratch_;
  std::string file_ = scratch_.Path("settings.json");
};

class SettingsFileTest : public SettingsTest {
 protected:
  // file_ belongs to the base class and is already set when this body runs.
  SettingsFileTest() { env_.Set("PEMU_SETTINGS", file_); }
  ScopedEnv env_;
};

// No file is written here. Its absence is a normal state: each getter returns the default passed
// to it, the list is empty, and nothing is reported.
TEST_F(SettingsFileTest, MissingFileGivesEveryDefaultSilently) {
  Settings::Reload();
  pemu::DiagCapture capture;
  EXPECT_EQ(Settings::GetString("lessonServer", "https://lessons.test"), "https://lessons.test");
  EXPECT_EQ(Settings::GetInt("port", 50175), 50175);
  EXPECT_EQ(Settings::GetDouble("gain", 1.5), 1.5);
  EXPECT_TRUE(Settings::GetBool("developer", true));
  EXPECT_TRUE(Settings::GetStringList("allowedOrigins").empty());
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SettingsFileTest, ReadsEachType) {
  Use(R"({"lessonServer": "https://lessons.test", "port": 50175, "gain": 2.5, "whole": 3,
          "developer": true, "origins": ["https://a.test", "https://b.test"],
          "big": 9007199254740993})");
  pemu::DiagCapture capture;
  EXPECT_EQ(Settings::GetString("lessonServer"), "https://lessons.test");
  EXPECT_EQ(Settings::GetInt("port", 0), 50175);
  // This is 2^53 + 1, which a double cannot hold; reading it through one would give ...992.
  EXPECT_EQ(Settings::GetInt("big", 0), 9007199254740993);
  EXPECT_EQ(Settings::GetDouble("gain", 0), 2.5);
  EXPECT_EQ(Settings::GetDouble("whole", 0), 3.0);
  EXPECT_TRUE(Settings::GetBool("developer", false));
  EXPECT_THAT(Settings::GetStringList("origins"),
              testing::ElementsAre("https://a.test", "https://b.test"));
  EXPECT_EQ(capture.text(), "");
}

// A value of the wrong type gives the default and one diagnostic naming the
// key, never the value (it may be a service key).
struct WrongType {
  // Pasted unchanged into the file as the value of "bad", so it must be one complete JSON value.
  const char* json;
  // Runs inside the test, after the file is written, and returns true if the getter gave back its
  // default.
  std::function<bool()> getsDefault;
  friend void PrintTo(const WrongType& w, std::ostream* os) { *os << w.json; }
};

// Takes the parameter interface alone, because SettingsFileTest already brings in testing::Test
// and TestWithParam would add it a second time.
class WrongTypeTest : public SettingsFileTest, public testing::WithParamInterface<WrongType> {};

TEST_P(WrongTypeTest, GivesTheDefaultAndNamesTheKeyOnce) {
  Use(std::string(R"({"other": "fine", "bad": )") + GetParam().json + "}");
  pemu::DiagCapture capture;
  EXPECT_TRUE(GetParam().getsDefault());
  // The second request must give the default again but add no second message; the comparison of
  // find and rfind below checks that.
  EXPECT_TRUE(GetParam().getsDefault());
  EXPECT_EQ(Settings::GetString("other"), "fine");
  std::string text = capture.text();
  EXPECT_THAT(text, HasSubstr("\"bad\""));
  EXPECT_EQ(text.find("bad"), text.rfind("bad")) << "reported once: " << text;
  EXPECT_THAT(text, Not(HasSubstr("S3CRET")));
}

// Nothing is converted: 5.5 does not become 5, true does not become 1, and 18446744073709551615,
// which is 2^64 - 1, does not wrap to -1. A list with one wrong element is dropped whole rather
// than shortened.
const WrongType kWrongTypes[] = {
    {R"("S3CRET")", [] { return Settings::GetInt("bad", 7) == 7; }},
    {R"("S3CRET")", [] { return Settings::GetDouble("bad", 0.5) == 0.5; }},
    {R"("S3CRET")", [] { return !Settings::GetBool("bad", false); }},
    {"5.5", [] { return Settings::GetInt("bad", 7) == 7; }},
    {"true", [] { return Settings::GetInt("bad", 7) == 7; }},
    {"18446744073709551615", [] { return Settings::GetInt("bad", 7) == 7; }},
    {"12", [] { return Settings::GetString("bad", "d") == "d"; }},
    {"1", [] { return Settings::GetBool("bad", true); }},
    {R"(["S3CRET", 1])", [] { return Settings::GetStringList("bad").empty(); }},
    {R"("S3CRET")", [] { return Settings::GetStringList("bad").empty(); }},
    {R"({"S3CRET": 1})", [] { return Settings::GetString("bad", "d") == "d"; }},
};

INSTANTIATE_TEST_SUITE_P(Settings, WrongTypeTest, testing::ValuesIn(kWrongTypes));

// The text breaks off after a comma. Although both entries before it are complete, neither is
// used, and two requests give one message. Parser errors often quote the text they stopped at,
// which here could show the key.
TEST_F(SettingsFileTest, MalformedFileGivesDefaultsAndNamesTheFileNotItsText) {
  Use(R"({"speechKey": "S3CRET0123456789abcdef0123456789", "port": 50175,)");
  pemu::DiagCapture capture;
  EXPECT_EQ(Settings::GetInt("port", 1), 1);
  EXPECT_EQ(Settings::GetString("speechKey", "none"), "none");
  EXPECT_THAT(capture.text(), HasSubstr(file_));
  EXPECT_THAT(capture.text(), Not(HasSubstr("S3CRET")));
  EXPECT_EQ(capture.text().find(file_), capture.text().rfind(file_)) << "reported once";
}

// An array and a string are valid JSON but hold no keys, so they are reported just like the empty
// file.
TEST_F(SettingsFileTest, FileThatIsNotAnObjectGivesDefaults) {
  for (const char* text : {"", "[1, 2]", "\"S3CRET\""}) {
    Use(text);
    pemu::DiagCapture capture;
    EXPECT_EQ(Settings::GetString("lessonServer", "d"), "d") << text;
    EXPECT_THAT(capture.text(), HasSubstr(file_)) << text;
    EXPECT_THAT(capture.text(), Not(HasSubstr("S3CRET")));
  }
}

// Files the parser refuses, numbers out of a double's range among them: every
// setting has its default, and the state names the byte where reading stopped.
struct Malformed {
  const char* text;
  const char* problem;
};

// Bytes are counted from 1. A number that is too large is named by its last digit: in `{"x":
// 1e400` the digits end at byte 11, and this is reported before the missing brace. Text that
// breaks off is named one byte past its end, so 34 bytes give byte 35 and an empty file gives byte
// 1.
TEST_F(SettingsFileTest, MalformedFileStateNamesWhereReadingStopped) {
  const Malformed cases[] = {
      {R"({"modelUpdateTimeoutMs":1e400})", "has a number too large (byte 29)"},
      {R"({"lessonServer": "https://a.test", "x": -1e309})", "has a number too large (byte 46)"},
      {R"({"x": 1e400)", "has a number too large (byte 11)"},
      {R"({"lessonServer": "https://a.test",)", "is not valid JSON (byte 35)"},
      {"", "is not valid JSON (byte 1)"},
      {"[1]", "does not hold a JSON object"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.text);
    Use(c.text);
    pemu::DiagCapture capture;
    EXPECT_EQ(Settings::GetDouble("modelUpdateTimeoutMs", 2.5), 2.5);
    EXPECT_EQ(Settings::GetString(pemu::kLessonServerKey, "d"), "d");
    const pemu::SettingsFileState state = Settings::FileState();
    EXPECT_EQ(state.path, file_);
    EXPECT_TRUE(state.found);
    EXPECT_EQ(state.problem, c.problem);
    // The same check on the bare text must give the same words as reading the file.
    EXPECT_EQ(pemu::SettingsTextProblem(c.text), c.problem);
  }
}

// A folder reads as nothing and must not be taken for an empty file; a FIFO
// or a device would hold the start until someone writes to it.
TEST_F(SettingsFileTest, APathThatIsNoRegularFileIsNamedForWhatItIs) {
  const std::string folder = scratch_.Path("folder.json"), fifo = scratch_.Path("fifo.json");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* problem;
  } cases[] = {
      {folder, "is a folder"},
      {fifo, "is not a regular file"},
      {"/dev/null", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env;
    // Overrides the fixture's path for this case; the scope ends with each turn of the loop.
    env.Set("PEMU_SETTINGS", c.path);
    Settings::Reload();
    pemu::DiagCapture capture;
    std::string server;
    // This is the first request after Reload, so the file is opened here. Opening a FIFO without a
    // writer would block, and the time limit turns that into a failed test.
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10),
                               [&] { server = Settings::GetString(pemu::kLessonServerKey, "d"); }));
    EXPECT_EQ(server, "d");
    const pemu::SettingsFileState state = Settings::FileState();
    EXPECT_EQ(state.path, c.path);
    EXPECT_TRUE(state.found);
    EXPECT_EQ(state.problem, c.problem);
    EXPECT_THAT(capture.text(), HasSubstr("\"" + c.path + "\" " + c.problem));
  }
}

// TypeName tells a key of the wrong type from an absent one.
TEST_F(SettingsFileTest, TypeNameOfEachKind) {
  // An empty string and a null still count as present and have a type name; an absent key gives an
  // empty one. Whole and fractional numbers share the name "number".
  Use(R"({"s": "", "n": 42, "f": 1.5, "b": false, "z": null, "a": [], "o": {}})");
  const std::pair<const char*, const char*> cases[] = {
      {"s", "string"}, {"n", "number"}, {"f", "number"}, {"b", "boolean"},
      {"z", "null"},   {"a", "array"},  {"o", "object"}, {"absent", ""},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(Settings::TypeName(key), type) << key;
}

// An empty problem has two meanings, so `found` is needed as well: false for a missing file, true
// for a usable one. FileState gives the right answer without a getter having been called first.
// 1e300 is within a double's range, unlike the 1e400 refused above.
TEST_F(SettingsFileTest, StateOfAMissingAndOfAUsableFile) {
  Settings::Reload();
  EXPECT_EQ(Settings::FileState().path, file_);
  EXPECT_FALSE(Settings::FileState().found);
  EXPECT_EQ(Settings::FileState().problem, "");
  Use(R"({"modelUpdateTimeoutMs": 1e300})");
  EXPECT_TRUE(Settings::FileState().found);
  EXPECT_EQ(Settings::FileState().problem, "");
  EXPECT_EQ(Settings::GetDouble("modelUpdateTimeoutMs", 0), 1e300);
}

TEST_F(SettingsFileTest, UnknownKeysAreIgnored) {
  Use(R"({"someFutureKey": {"nested": [1, 2]}, "supportAddress": "help@example.test"})");
  pemu::DiagCapture capture;
  EXPECT_EQ(Settings::GetString(pemu::kSupportAddressKey), "help@example.test");
  EXPECT_EQ(capture.text(), "");
}

// The second text is on disk but stays unseen until Reload, so values cannot change between two
// requests by an edit of the file alone.
TEST_F(SettingsFileTest, FileIsReadOnceUntilReloaded) {
  Use(R"({"lessonServer": "https://one.test"})");
  EXPECT_EQ(Settings::GetString(pemu::kLessonServerKey), "https://one.test");
  ScratchFolder::WriteText(file_, R"({"lessonServer": "https://two.test"})");
  EXPECT_EQ(Settings::GetString(pemu::kLessonServerKey), "https://one.test");
  Settings::Reload();
  EXPECT_EQ(Settings::GetString(pemu::kLessonServerKey), "https://two.test");
}

TEST(SettingsPathTest, EnvironmentOverridesTheFileBesideTheExecutable) {
  ScopedEnv env;
  // The variable may be set where the tests are run, which would hide the default path.
  env.Unset("PEMU_SETTINGS");
  EXPECT_EQ(Settings::FilePath(), std::string(PEMU_BINARY_DIR) + "/bin/Pemu10.settings.json");
  env.Set("PEMU_SETTINGS", "/etc/pemu/test.json");
  // FilePath looks at the variable on each call, so no Reload is needed here, and the file named
  // does not have to exist.
  EXPECT_EQ(Settings::FilePath(), "/etc/pemu/test.json");
}

}  // namespace
