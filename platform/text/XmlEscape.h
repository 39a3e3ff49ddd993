// Escaping of text that is written into XML replies: & < > ' " become
// &amp; &lt; &gt; &#39; &#34;, so the text is safe inside element content and
// inside attribute values of either quote. What XML 1.0 cannot carry (control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF,
// surrogates, and in narrow text every byte that is not part of valid UTF-8)
// becomes U+FFFD, so the result is well-formed XML text for any input.
#pragma once

#include <string>
#include <string_view>

namespace pemu {

std::string XmlEscape(std::string_view text);
std::wstring XmlEscape(std::wstring_view text);

}  // namespace pemu
