#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"

namespace {

TEST(Text, RoundTripsAcrossPlanes) {
  const std::wstring text = L"Hello \u4f60\u597d \u3053\u3093\u306b\u3061\u306f \U0001F600";
  EXPECT_EQ(pemu::Utf8ToWide(pemu::WideToUtf8(text)), text);
  EXPECT_EQ(pemu::Utf16ToWide(pemu::WideToUtf16(text)), text);
  EXPECT_EQ(pemu::WideToUtf16(L"\U0001F600"), std::u16string(u"\xD83D\xDE00"));
}

TEST(Text, InvalidInputBecomesReplacement) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"\xC3", L"\uFFFD"},              // truncated
      {"\xC0\x80", L"\uFFFD"},          // overlong NUL
      {"\xED\xA0\x80", L"\uFFFD"},      // surrogate
      {"a\xFF" "b", L"a\uFFFDb"},       // invalid lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(pemu::Utf8ToWide(c.utf8), c.wide);
  EXPECT_EQ(pemu::Utf16ToWide(u"\xD800x"), L"\uFFFDx");
}

// Only ASCII letters change case: a UTF-8 byte of a host name or a locale's
// idea of case must not.
TEST(Text, AsciiLowerAndHexDigits) {
  EXPECT_EQ(pemu::AsciiLower("HTTPS://Lessons.EXAMPLE:8080/\xC3\x89"), "https://lessons.example:8080/\xC3\x89");
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},
               {':', -1}, {'@', -1}, {'`', -1}, {'\xFF', -1}, {'\0', -1}};
  for (const Case& c : cases) EXPECT_EQ(pemu::HexDigitValue(c.c), c.value) << int(c.c);
}

TEST(Diagnostics, CaptureKeepsStreamsApartAndWritesUtf8) {
  pemu::DiagCapture capture;
  pemu::DiagError() << "n = " << 1234567 << " " << 0.5 << " " << L"\u4f60";
  pemu::DiagOutput() << "out";
  EXPECT_EQ(capture.error(), "n = 1234567 0.5 \xe4\xbd\xa0");
  EXPECT_EQ(capture.output(), "out");
  EXPECT_EQ(capture.text(), "n = 1234567 0.5 \xe4\xbd\xa0out");
}

}  // namespace
