// The script that hands a custom-scheme reply to the lesson page: a call of
// the page's KivoProtocolRtn with the reply as its one string argument,
// written as a JSON string literal with every character outside printable
// ASCII escaped (quotes, backslashes, line breaks, U+2028 and U+2029
// included), so the function receives the reply exactly.
//
//   page->runJavaScript(QString::fromStdString(ReplyScript(reply)));
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kReplyFunction = "KivoProtocolRtn";

// UTF-8 script text.
std::string ReplyScript(std::wstring_view reply);
