/*
 * Checks the helpers that turn the text of a command into bytes and numbers. None of them reports
 * an error: UrlDecode leaves a malformed escape as it stands, and the number readers take the
 * longest valid start, or zero if there is none. The floating-point test changes the locale of the
 * whole process and has to put it back.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/UrlDecode.h"

namespace {

TEST(CommandParsingTest, UrlDecodeWorksOnBytes) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"%3CFlashGame%20Action%3D%27IS_ALIVE%27%2F%3E", "<FlashGame Action='IS_ALIVE'/>"},
      {"a%2Bb+c", "a+b+c"},  // an escaped plus is a plus; a plus stays
      {"%e6%97%A5", "\xe6\x97\xa5"},
      {"100%", "100%"},
      {"x%4", "x%4"},        // a '%' among the last two bytes stays
      {"%4", "%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%G1%1G", "%G1%1G"},  // not two hexadecimal digits
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.text), c.decoded) << c.text;
  // Kept out of the table because its C strings would end at the NUL; the length 2 keeps it.
  EXPECT_EQ(UrlDecode("%00x"), std::string("\0x", 2));
}

TEST(CommandParsingTest, IntegersFollowTheCRulesAndSaturate) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"42", 42},
      {"  \t-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"1.9", 1},
      {"0x10", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483648", -2147483648},
      {"-99999999999999999999999", -2147483648},
      {"2000000000", 2000000000},
      {"\xef\xbc\x91", 0},  // a full-width digit is no digit
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInt(c.text), c.value) << c.text;
}

TEST(CommandParsingTest, FloatingPointIgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, since the next setlocale call may overwrite the string returned.
  const std::string saved = previous ? previous : "C";
  const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  EXPECT_DOUBLE_EQ(ReadDouble("0.85"), 0.85);
  EXPECT_DOUBLE_EQ(ReadDouble(" -1.5e1xyz"), -15.0);
  // With a decimal comma in force, strtod would read 0.85 here; the result must stay 0 in either
  // locale.
  EXPECT_DOUBLE_EQ(ReadDouble("0,85"), 0.0);
  EXPECT_DOUBLE_EQ(ReadDouble("abc"), 0.0);
  EXPECT_TRUE(std::isnan(ReadDouble("nan")));
  EXPECT_TRUE(std::isinf(ReadDouble("1e999")));
  EXPECT_TRUE(std::isinf(ReadDouble("-inf")));
  EXPECT_DOUBLE_EQ(ReadDouble("1e-999"), 0.0);
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!haveComma) GTEST_LOG_(INFO) << "no de_DE locale here; the comma case ran in the C locale";
}

}  // namespace
