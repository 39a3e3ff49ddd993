/*
 * Checks the application log mostly through the file it leaves on disk: the tests write with
 * WriteLog or WriteLogUtf8, then read the file back and compare bytes. LogFixture points HOME at a
 * scratch folder, so it must exist before the first write. The time stamp, the escaping and the
 * shortening of long text are also tested directly, without a file. The last tests cover a write
 * that fails part way and many threads writing at once.
 */
#include "app/shell/core/Log.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono;

// HOME in a scratch folder whose cache folder exists.
class LogFixture {
 public:
  // With XDG_CACHE_HOME unset, the log path follows from HOME. The folder is made here because the
  // writer does not create it, and without it every line would be lost.
  LogFixture() {
    env_.Set("HOME", scratch_.path());
    env_.Unset("XDG_CACHE_HOME");
    std::filesystem::create_directories(scratch_.Path(".cache/Pemu10"));
  }
  std::string Text() const { return ScratchFolder::ReadText(LogFilePath()); }
  // Splits at line feeds and drops them, so checks on the line ends themselves go through Text().
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const ScratchFolder& scratch() const { return scratch_; }

 private:
  ScratchFolder scratch_;
  ScopedEnv env_;
};

// The stamp takes 23 characters: 10 for the date, a space and 12 for the time. A space follows at
// index 23, so the tests read a line's text from index 24.
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");

TEST(LogTest, TimeStampIsLocalTimeWithMilliseconds) {
  ScopedEnv env;
  env.Set("TZ", "UTC");
  // The C library keeps the zone it has read, so each change of TZ is followed by tzset().
  tzset();
  sys_days day = year{2026} / March / 4;
  EXPECT_EQ(FormatTimeStamp(day + 9h + 5min + 3s + 7ms), "2026-03-04 09:05:03.007");
  // Microseconds are cut off, not rounded: rounding 59.999999 s up would carry into the next day.
  EXPECT_EQ(FormatTimeStamp(day + 23h + 59min + 59s + 999ms + 999us), "2026-03-04 23:59:59.999");
  // POSIX writes zones east of Greenwich with a minus sign, so JST-9 is nine hours ahead and 15:00
  // UTC becomes midnight of the next day.
  env.Set("TZ", "JST-9");
  tzset();
  EXPECT_EQ(FormatTimeStamp(day + 15h), "2026-03-05 00:00:00.000");
  env.Unset("TZ");
  tzset();
}

TEST(LogTest, LinesAreAppendedWithStampAndLineFeed) {
  LogFixture log;
  WriteLog(L"Web to App: <FlashGame Action='IS_ALIVE' />");
  WriteLogUtf8("App to Web: <FlashGame APReturn='YES' />");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_search(line, match, kStamp));
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(line[23], ' ');
  }
  EXPECT_EQ(lines[0].substr(24), "Web to App: <FlashGame Action='IS_ALIVE' />");
  EXPECT_EQ(lines[1].substr(24), "App to Web: <FlashGame APReturn='YES' />");
  EXPECT_EQ(log.Text().find('\r'), std::string::npos);
  EXPECT_EQ(log.Text().back(), '\n');
  // The learner's commands and scores are the learner's own.
  struct stat info {};
  ASSERT_EQ(stat(LogFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogTest, WideTextIsWrittenAsUtf8) {
  LogFixture log;
  WriteLog(L"\u65e5\u672c\u8a9e\u306e\u6587");
  WriteLogUtf8("App to Web: \xe3\x81\x82");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87");
  EXPECT_EQ(lines[1].substr(24), "App to Web: \xe3\x81\x82");
}

// Whatever a page sends, its line holds no byte that acts on a terminal
// showing the log: ESC[1A ESC[2K would rewrite the line above.
TEST(LogTest, ControlCharactersAreWrittenEscaped) {
  // A backslash in the text is doubled, so that typed "\x1b" cannot be mistaken for an escaped
  // control byte. The "n\0l" row gives its length because a plain literal would end at the null.
  // The CSI literal is split since "\x9b2" would be read as one hex escape. The last row, a cut
  // UTF-8 sequence, passes through unchanged.
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"a\\b", "a\\\\b"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[1A\x1b[2Kforged", "\\x1b[1A\\x1b[2Kforged"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"\t\x07\x7f", "\t\\x07\\x7f"},  // a tab only moves along the line
      {"csi \xc2\x9b" "2J, nel \xc2\x85", "csi \\u009b2J, nel \\u0085"},
      // Printable text outside ASCII stays as it is, U+00A0 and U+00E9 included.
      {"\xc2\xa0\xc3\xa9\xe6\x97\xa5", "\xc2\xa0\xc3\xa9\xe6\x97\xa5"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLineText(c.text), c.line) << c.text;

  LogFixture log;
  WriteLogUtf8("Web to App: \x1b[1A\x1b[2K<FlashGame Action='IS_ALIVE' />");
  WriteLog(L"\x1b]0;title\x07");
  const std::string text = log.Text();
  // Neither message holds a tab, so the line feed is the one byte below 0x20 that may appear.
  for (const char c : text) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(LogTest, NothingIsWrittenWithoutTheCacheFolder) {
  ScratchFolder scratch;
  ScopedEnv env;
  env.Set("HOME", scratch.path());
  env.Unset("XDG_CACHE_HOME");
  WriteLog(L"lost");
  // The writer must not create the missing cache folder itself.
  EXPECT_TRUE(ScratchFolder::Names(scratch.path()).empty());
  env.Unset("HOME");
  EXPECT_EQ(LogFilePath(), "");
  WriteLog(L"lost too");
}

TEST(LogTest, ExcerptsKeepShortTextAndNameTheLengthOfLongText) {
  // The limit counts bytes of the text kept, and the suffix gives the byte length of the whole
  // text. With 7 ASCII bytes before a three-byte character, a limit of 8 cuts at 7; with 5 before
  // it, the character ends exactly at 8 and stays.
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 8, ""},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678 ... (9 bytes)"},
      // Cut before a character that does not fit whole (U+65E5 is three bytes).
      {"1234567\xe6\x97\xa5", 8, "1234567 ... (10 bytes)"},
      {"123456\xe6\x97\xa5", 8, "123456 ... (9 bytes)"},
      {"12345\xe6\x97\xa5" "9", 8, "12345\xe6\x97\xa5 ... (9 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogExcerpt(c.text, c.limit), c.expected) << c.text;
  const std::string mebibyte(1 << 20, 'a');
  EXPECT_EQ(LogExcerpt(mebibyte), std::string(kLogExcerptBytes, 'a') + " ... (1048576 bytes)");
  // Wide text is measured in its UTF-8 bytes: 5000 characters of three bytes make 15000, and 1365
  // of them take 4095, the most that fit the default limit.
  EXPECT_EQ(LogExcerpt(std::wstring(5000, L'\u65e5')), std::wstring(1365, L'\u65e5') + L" ... (15000 bytes)");
}

// A full disk, played by the file-size limit: a line that does not fit leaves
// nothing behind, and the next line that fits starts cleanly.
TEST(LogTest, ALineThatCannotBeWrittenWholeLeavesNothing) {
  LogFixture log;
  WriteLogUtf8("first");
  const std::size_t size = log.Text().size();
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error instead.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Leaves room for 100 more bytes. The line of 1000 x needs 1025 with stamp, space and line feed,
  // so only part of it could be written; "second" needs 31 and fits if nothing of the long line
  // remains. Only the soft limit is lowered, so it can be raised again.
  limited.rlim_cur = size + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  WriteLogUtf8(std::string(1000, 'x'));
  WriteLogUtf8("second");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previousHandler);

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[0].substr(24), "first");
  EXPECT_EQ(lines[1].substr(24), "second");
}

TEST(LogConcurrency, LinesOfManyThreadsStayWhole) {
  LogFixture log;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 12;
  constexpr size_t kLineLength = 20 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its own letter, alternating between the two write functions, so a mixed
      // line would show a foreign letter.
      const std::string text(kLineLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        if (i % 2 == 0) {
          WriteLogUtf8(text);
        } else {
          WriteLog(std::wstring(kLineLength, static_cast<wchar_t>(L'a' + t)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> perThread(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 24 + kLineLength);
    const char c = line[24];
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    // Together with the length check, this proves that the whole text after the stamp came from
    // one thread.
    EXPECT_EQ(std::count(line.begin() + 24, line.end(), c), static_cast<long>(kLineLength));
    ++perThread[c - 'a'];
  }
  for (int count : perThread) EXPECT_EQ(count, kLinesEach);
}

}  // namespace
