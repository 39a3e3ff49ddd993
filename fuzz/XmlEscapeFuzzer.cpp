// Escaping of outside text (file names, recognised and sentence texts) into
// replies: whatever the bytes, the escaped text inside an attribute and inside
// element content must parse as XML, and text without markup, control
// characters or bad UTF-8 must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "platform/text/XmlEscape.h"

namespace {

bool Parses(const std::string& xml) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  return document.Parse(xml.data(), xml.size()) == tinyxml2::XML_SUCCESS &&
         document.FirstChildElement("r") != nullptr;
}

// Valid UTF-8 of XML 1.0 characters only (tinyxml2 itself lets control
// characters through).
bool AllXmlChars(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length]) return false;
    const bool xmlChar = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!xmlChar) return false;
    i += length;
  }
  return true;
}

bool IsPlainAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || std::string_view("&<>'\"").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = pemu::XmlEscape(text);
  if (!Parses("<r a='" + escaped + "' b=\"" + escaped + "\">" + escaped + "</r>")) __builtin_trap();
  if (!AllXmlChars(escaped)) __builtin_trap();
  if (IsPlainAscii(text) && escaped != text) __builtin_trap();

  std::wstring wide;
  for (size_t i = 0; i + 3 < size; i += 4) {
    wide += static_cast<wchar_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16 | data[i + 3] << 24);
  }
  const std::wstring wideEscaped = pemu::XmlEscape(wide);
  std::string utf8;
  for (wchar_t w : wideEscaped) {
    const auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) __builtin_trap();
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
               static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  if (!AllXmlChars(utf8) || !Parses("<r a='" + utf8 + "'>" + utf8 + "</r>")) __builtin_trap();
  return 0;
}
