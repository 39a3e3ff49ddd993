// The browser's switches merged into what QTWEBENGINE_CHROMIUM_FLAGS held.
#include <gtest/gtest.h>

#include "app/shell/core/BrowserSwitches.h"

namespace {

// One merge: the text already in the variable and our origins go in, and the flag string and the
// origin list for the renderer must come out. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct MergeCase {
  const char* name;
  std::string prior;
  std::vector<std::string> secureOrigins;
  std::string flags;
  std::string rendererOrigins;
};
// Lets gtest show a case by its name instead of dumping the struct's bytes. It is found through
// the argument's namespace, so it has to stay beside MergeCase.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }


class MergeBrowserSwitchesTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeBrowserSwitchesTest, KeepsWhatWasThereAndAddsOurs) {
  // Every case passes a wrapper, but it shows up as --renderer-cmd-prefix only in those that end
  // with secure origins.
  const MergedBrowserSwitches merged =
      MergeBrowserSwitches(GetParam().prior, {.secureOrigins = GetParam().secureOrigins,
                                              .rendererWrapper = "/opt/pemu/Pemu10Renderer"});
  // Compared as a whole, so order counts: foreign switches, then ours, then the origins and the
  // prefix.
  EXPECT_EQ(merged.flags, GetParam().flags);
  EXPECT_EQ(merged.secureOrigins, GetParam().rendererOrigins);
}

// What is expected when the prior text disables no features. Otherwise the prior features come
// first in the joined list, so those cases spell it out.
constexpr char kOurs[] = "--disable-site-isolation-trials --disable-features=IsolateOrigins,site-per-process";

// Joined lists keep the first place of a duplicate: site-per-process,Foo gains only
// IsolateOrigins, and a.test,b.test merged with b.test,c.test names b.test once.
INSTANTIATE_TEST_SUITE_P(
    Priors, MergeBrowserSwitchesTest,
    testing::Values(
        MergeCase{"Nothing", "", {}, kOurs, ""},
        MergeCase{"OtherSwitchesStay", "--disable-gpu  --lang=de", {},
                  std::string("--disable-gpu --lang=de ") + kOurs, ""},
        MergeCase{"FeaturesAreJoined", "--disable-features=Foo,Bar", {},
                  "--disable-site-isolation-trials --disable-features=Foo,Bar,IsolateOrigins,site-per-process",
                  ""},
        MergeCase{"FeaturesOnce", "--disable-features=site-per-process --disable-features=Foo", {},
                  "--disable-site-isolation-trials --disable-features=site-per-process,Foo,IsolateOrigins", ""},
        MergeCase{"QuotedSwitchKeepsItsBlanks", "--host-resolver-rules=\"MAP *.test 127.0.0.1\"", {},
                  std::string("\"--host-resolver-rules=MAP *.test 127.0.0.1\" ") + kOurs, ""},
        MergeCase{"SecureOriginsAndTheWrapper", "--disable-site-isolation-trials",
                  {"http://lesson.test:8080", "http://10.0.0.7"},
                  std::string(kOurs) +
                      " --unsafely-treat-insecure-origin-as-secure=http://lesson.test:8080,http://10.0.0.7"
                      " --renderer-cmd-prefix=/opt/pemu/Pemu10Renderer",
                  "http://lesson.test:8080,http://10.0.0.7"},
        MergeCase{"SecureOriginListsAreJoined",
                  "--unsafely-treat-insecure-origin-as-secure=http://a.test,http://b.test",
                  {"http://b.test", "http://c.test"},
                  std::string(kOurs) +
                      " --unsafely-treat-insecure-origin-as-secure=http://a.test,http://b.test,http://c.test"
                      " --renderer-cmd-prefix=/opt/pemu/Pemu10Renderer",
                  "http://a.test,http://b.test,http://c.test"},
        MergeCase{"APrefixWithoutSecureOriginsStays", "--renderer-cmd-prefix=xterm", {},
                  std::string(kOurs) + " --renderer-cmd-prefix=xterm", ""}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(BrowserSwitchesTest, SplitsAsQtDoes) {
  // Quotes may open in the middle of a switch and are removed, and an empty pair leaves "--d="
  // standing.
  EXPECT_EQ(SplitBrowserFlags("  --a  --b=\"x y\" \"--c=1 2\" --d=\"\" "),
            (std::vector<std::string>{"--a", "--b=x y", "--c=1 2", "--d="}));
  EXPECT_TRUE(SplitBrowserFlags("   ").empty());
}

TEST(BrowserSwitchesTest, SecureOriginsArePlainHttpOrigins) {
  // Letter case, a final slash and port 80 make no difference, so the first two entries become
  // one. No result may hold a blank, comma or quote, because the origins are later joined by
  // commas inside a single switch.
  EXPECT_EQ(SecureOrigins({"http://Lesson.Test:8080", "http://lesson.test:8080/", "http://10.0.0.7:80",
                           "https://secure.example", "http://a.test --remote-debugging-port=9",
                           "http://a.test,http://b.test", "lesson.test", "http://a.test/path",
                           "http://\"q\".test"}),
            (std::vector<std::string>{"http://lesson.test:8080", "http://10.0.0.7", "http://a.test"}));
}

}  // namespace
