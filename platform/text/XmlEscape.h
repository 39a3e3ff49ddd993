// Escaping of text that is written into XML replies: & < > ' " become
// &amp; &lt; &gt; &#39; &#34;, so the text is safe inside element content and
// inside attribute values of either quote. CR becomes &#13;, and inside an
// attribute value TAB and LF become &#9; and &#10;, because a parser would
// otherwise read them back as LF or blanks. What XML 1.0 cannot carry
// (control characters other than TAB, LF and CR, U+FFFE, U+FFFF, surrogates,
// and in narrow text every byte that is not part of valid UTF-8) becomes
// U+FFFD, so the result is well-formed XML text for any input, and text
// without any of these characters comes back byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace pemu {

// Where the escaped text goes. Text escaped for an attribute value is also
// right in element content.
enum class XmlPlace { kContent, kAttribute };

std::string XmlEscape(std::string_view text, XmlPlace place = XmlPlace::kContent);
std::wstring XmlEscape(std::wstring_view text, XmlPlace place = XmlPlace::kContent);

}  // namespace pemu
