#include "XmlEscape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  std::string text;
  std::string expected;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.expected; }
};

class XmlEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscapeTest, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(pemu::XmlEscape(GetParam().text), GetParam().expected);
}

const EscapeCase kEscapeCases[] = {
    {"", ""},
    {"plain text 123", "plain text 123"},
    {"&<>'\"", "&amp;&lt;&gt;&#39;&#34;"},
    {"a<b>c", "a&lt;b&gt;c"},
    {"&amp;", "&amp;amp;"},  // escaped text is escaped again, not passed through
    {"Tom's \"tea\"", "Tom&#39;s &#34;tea&#34;"},
    {"' onload='x", "&#39; onload=&#39;x"},
    {"\xe4\xbd\xa0\xe5\xa5\xbd & \xe3\x81\x82", "\xe4\xbd\xa0\xe5\xa5\xbd &amp; \xe3\x81\x82"},
    {std::string("nul\0here<", 9), std::string("nul\0here&lt;", 12)},
};

INSTANTIATE_TEST_SUITE_P(Text, XmlEscapeTest, testing::ValuesIn(kEscapeCases));

TEST(XmlEscapeWideTest, EscapesWideTextAlike) {
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"\u4f60<\u597d>&'\"")),
            L"\u4f60&lt;\u597d&gt;&amp;&#39;&#34;");
  // A wide character whose low byte is a markup character is not one.
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"\u0126\u013c")), L"\u0126\u013c");
}

}  // namespace
