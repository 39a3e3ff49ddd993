// The local servers' reader of a request's head (request line and header
// fields). Whatever the bytes, a head it takes has a token for its method, a
// target within the limit and HTTP/1.0 or 1.1, and field names and values
// that cannot end a line or smuggle another field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/core/HttpMessages.h"

namespace {

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  const int status = ParseRequestHead(head, 64, &request);
  if (status != 0 && status != 400 && status != 414) __builtin_trap();
  if (status != 0) return 0;
  if (!IsToken(request.method) || request.target.empty() || request.target.size() > 64) __builtin_trap();
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") __builtin_trap();
  if (request.target.find_first_of(" \r\n") != std::string::npos) __builtin_trap();
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) __builtin_trap();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
  }
  return 0;
}
