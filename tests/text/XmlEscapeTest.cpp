#include "platform/text/XmlEscape.h"

#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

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
    // What XML 1.0 cannot carry becomes U+FFFD; tab and LF stay in content, CR
    // is a reference.
    {std::string("nul\0here<", 9), "nul\xef\xbf\xbdhere&lt;"},
    {"a\x01" "b\x1f" "c\x7f", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\x7f"},
    {"t\tl\nc\r", "t\tl\nc&#13;"},
    {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE, U+FFFF
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                             // U+1F600 stays
    {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},                  // a lone surrogate
    {"\xffname\xfe", "\xef\xbf\xbdname\xef\xbf\xbd"},                       // bytes never in UTF-8
    {"\xc0\xafx", "\xef\xbf\xbd\xef\xbf\xbdx"},                             // overlong '/'
    {"cut\xe4\xbd", "cut\xef\xbf\xbd\xef\xbf\xbd"},                         // sequence cut off
    {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // above U+10FFFF
};

INSTANTIATE_TEST_SUITE_P(Text, XmlEscapeTest, testing::ValuesIn(kEscapeCases));

// What a parser reads back from the escaped text in an attribute value and in
// element content: the text itself, white space and line ends included.
TEST(XmlEscapeRoundTripTest, AParserReadsBackTheText) {
  const std::string cases[] = {
      "plain",
      "tab\there",
      "line\nfeed",
      "carriage\rreturn",
      "crlf\r\nlines\r\n",
      "\n\r\t leading and trailing \t\r\n",
      "0 10 20\r",  // a PhonemePosition line of a file with CRLF line ends
      "mixed <&'\"> \t\n\r \xe4\xbd\xa0",
  };
  for (const std::string& text : cases) {
    const std::string xml = "<r a='" + pemu::XmlEscape(text, pemu::XmlPlace::kAttribute) + "' b=\"" +
                            pemu::XmlEscape(text, pemu::XmlPlace::kAttribute) + "\">" + pemu::XmlEscape(text) +
                            "</r>";
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* root = document.FirstChildElement("r");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->Attribute("a")), text) << xml;
    EXPECT_EQ(std::string(root->Attribute("b")), text) << xml;
    EXPECT_EQ(std::string(root->GetText() ? root->GetText() : ""), text) << xml;
  }
}

TEST(XmlEscapeRoundTripTest, TabAndLineFeedAreReferencesOnlyInAttributes) {
  EXPECT_EQ(pemu::XmlEscape("a\tb\nc\rd"), "a\tb\nc&#13;d");
  EXPECT_EQ(pemu::XmlEscape("a\tb\nc\rd", pemu::XmlPlace::kAttribute), "a&#9;b&#10;c&#13;d");
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"a\tb\nc\r"), pemu::XmlPlace::kAttribute), L"a&#9;b&#10;c&#13;");
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"a\tb\nc\r")), L"a\tb\nc&#13;");
}

TEST(XmlEscapeWideTest, EscapesWideTextAlike) {
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"\u4f60<\u597d>&'\"")),
            L"\u4f60&lt;\u597d&gt;&amp;&#39;&#34;");
  // A wide character whose low byte is a markup character is not one.
  EXPECT_EQ(pemu::XmlEscape(std::wstring(L"\u0126\u013c")), L"\u0126\u013c");
  const std::wstring unfit = {L'a', 0x1, 0xFFFE, 0xFFFF, 0xD800, 0xDFFF, 0x110000, -1, L'\t', L'b'};
  EXPECT_EQ(pemu::XmlEscape(unfit), L"a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\tb");
}

}  // namespace
