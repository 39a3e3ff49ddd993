// Escaping of text that is written into XML replies: & < > ' " become
// &amp; &lt; &gt; &#39; &#34;, so the text is safe inside element content and
// inside attribute values of either quote. Everything else is copied as is.
#pragma once

#include <string>
#include <string_view>

namespace pemu {

std::string XmlEscape(std::string_view text);
std::wstring XmlEscape(std::wstring_view text);

}  // namespace pemu
