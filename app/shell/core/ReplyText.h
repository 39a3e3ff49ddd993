// Pieces of reply texts: numbers printed without the process locale, and
// outside text made safe inside an XML attribute or element.
#pragma once

#include <string>
#include <string_view>

std::wstring ReplyNumber(long long value);
// Fixed notation with six decimals, like printf's "%f".
std::wstring ReplyDecimal(double value);
// Outside text (UTF-8 or wide), XML-escaped for element content.
std::wstring ReplyText(std::string_view utf8);
std::wstring ReplyText(std::wstring_view text);
// The same for an attribute value (TAB and LF escaped too).
std::wstring ReplyAttribute(std::string_view utf8);

// AUTO_REC_STATE with State '1' (recording) or '0'.
std::wstring AutoRecStateReply(bool recording);
