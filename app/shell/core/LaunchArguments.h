// Launch arguments from the deep-link service's answer to a session request.
// The answer is a JSON object whose "data" member, when present, is the JSON
// text of an object; its members "LaunchKivoArg" and "RedirectUrl", when
// present, must be strings. They become
//   LaunchKivoArg=<value>&RedirectUrl=<value>
// (either part alone when the other is absent), each value encoded with
// EncodeQueryValue, and the page is reloaded with the start URL, "&" and these
// arguments. An answer that breaks any of these rules carries no launch data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// nullopt: no launch data (no "data", not an object, a key that is not a
// string, neither key).
std::optional<std::string> LaunchArgumentsFromData(std::string_view data);
std::optional<std::string> LaunchArgumentsFromReply(std::string_view reply);
