// The deep-link service's answer: whatever it holds, launch arguments are
// one or two "key=value" parts with a known key, and no value brings a "&"
// (another key), a "#" (the end of the URL) or a byte outside a query's
// characters into the start URL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/core/LaunchArguments.h"

namespace {

bool IsQueryByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}#").find(static_cast<char>(c)) == std::string_view::npos;
}

void CheckPart(std::string_view part) {
  if (part.rfind("LaunchKivoArg=", 0) != 0 && part.rfind("RedirectUrl=", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  for (const std::optional<std::string>& arguments :
       {LaunchArgumentsFromReply(reply), LaunchArgumentsFromData(reply)}) {
    if (!arguments) continue;
    for (const char c : *arguments) {
      if (!IsQueryByte(static_cast<unsigned char>(c))) __builtin_trap();
    }
    const std::string_view text(*arguments);
    const size_t amp = text.find('&');
    CheckPart(text.substr(0, amp));
    if (amp != std::string_view::npos) {
      const std::string_view second = text.substr(amp + 1);
      if (second.find('&') != std::string_view::npos || second.rfind("RedirectUrl=", 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
