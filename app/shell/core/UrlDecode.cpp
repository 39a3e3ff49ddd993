#include "app/shell/core/UrlDecode.h"

#include "platform/base/Text.h"

std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  size_t p = 0;
  while (p + 2 < text.size()) {
    const int high = text[p] == '%' ? pemu::HexDigitValue(text[p + 1]) : -1;
    const int low = high >= 0 ? pemu::HexDigitValue(text[p + 2]) : -1;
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
