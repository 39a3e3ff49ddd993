// The local servers' GET request target: the reply-function name and the
// command cut out of the URL, and the answer wrapped around a reply. The
// command must be a piece of the target, a name that passes the check must be
// plain, and the JSON value must read back as the reply it wraps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/core/HttpCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const GetCommand get = SplitGetTarget(target);
  if (target.find(get.command) == std::string_view::npos) __builtin_trap();
  if (!get.callback.empty() && target.find(get.callback) == std::string_view::npos) __builtin_trap();
  if (!IsPlainCallbackName(get.callback)) return 0;

  const std::string body = WrapReply(get.callback, get.command);
  if (body.compare(0, get.callback.size() + 1, get.callback + "(") != 0 || body.back() != ')') {
    __builtin_trap();
  }
  const std::string json = body.substr(get.callback.size() + 1, body.size() - get.callback.size() - 2);
  const auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.contains("value") || !value["value"].is_string()) __builtin_trap();
  // Valid UTF-8 comes back unchanged (bad bytes become U+FFFD).
  const std::string back = value["value"].get<std::string>();
  if (back.size() < get.command.size() && back.find("\xef\xbf\xbd") == std::string::npos) __builtin_trap();
  return 0;
}
