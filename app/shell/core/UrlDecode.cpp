#include "UrlDecode.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  size_t p = 0;
  while (p + 2 < text.size()) {
    const int high = text[p] == '%' ? HexValue(text[p + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[p + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      p += 3;
    } else {
      decoded += text[p++];
    }
  }
  decoded.append(text.substr(p));
  return decoded;
}
