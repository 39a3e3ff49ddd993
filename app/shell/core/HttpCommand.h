// How page commands travel over the local HTTP servers.
//
// GET: the command is in the URL, "/?<reply function>&<URL-encoded command>&_=1".
// Cut at every '?' and '&' (empty pieces skipped), the first piece is the
// address and the second the reply function's name; the command is the text
// between the first '&' and the last '&' after it, so the page ends the URL
// with one more parameter (a cache breaker). POST: the body is the command.
//
// The answer is the reply function's name (none for POST) followed by
// ({"value":"<reply>"}), the reply escaped as a JSON string.
#pragma once

#include <string>
#include <string_view>

struct GetCommand {
  std::string callback;  // as it stands in the URL; empty when there is none
  std::string command;   // still URL-encoded; the handler decodes it
};

GetCommand SplitGetTarget(std::string_view target);

// The reply function's name is echoed into a text/html answer, so it must be
// plain: true for an empty name and for names of ASCII letters, digits and
// "_$.=" (a GET whose name is not plain gets 400).
bool IsPlainCallbackName(std::string_view name);

// callback + ({"value":<reply as a JSON string>}); a reply whose text is not
// valid UTF-8 never throws (bad bytes become U+FFFD).
std::string WrapReply(std::string_view callback, std::string_view replyUtf8);
