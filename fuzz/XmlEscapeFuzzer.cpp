// Escaping of outside text (file names, recognised and sentence texts) into
// replies: whatever the bytes, the escaped text inside an attribute and inside
// element content must parse as XML; text of XML characters only must read
// back as itself, TAB, LF and CR included; and text without markup, control
// characters or bad UTF-8 must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "platform/text/XmlEscape.h"

namespace {

// The attribute values a and b and the content of the document's <r>, or
// nothing when it does not parse.
struct ReadBack {
  std::string a, b, content;
};
std::optional<ReadBack> Parse(const std::string& xml) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  const tinyxml2::XMLElement* root = document.FirstChildElement("r");
  if (root == nullptr) return std::nullopt;
  const auto text = [](const char* value) { return std::string(value ? value : ""); };
  return ReadBack{text(root->Attribute("a")), text(root->Attribute("b")), text(root->GetText())};
}

// Valid UTF-8 of XML 1.0 characters only (tinyxml2 itself lets control
// characters through).
bool AllXmlChars(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead > 0xF4 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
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
  const std::string attribute = pemu::XmlEscape(text, pemu::XmlPlace::kAttribute);
  const std::string content = pemu::XmlEscape(text);
  const std::optional<ReadBack> read =
      Parse("<r a='" + attribute + "' b=\"" + attribute + "\">" + content + "</r>");
  if (!read || !AllXmlChars(attribute) || !AllXmlChars(content)) __builtin_trap();
  if (AllXmlChars(text) && (read->a != text || read->b != text)) __builtin_trap();
  // tinyxml2 drops element text of blanks, TABs and LFs only.
  const bool blank = text.find_first_not_of(" \t\n") == std::string_view::npos;
  if (AllXmlChars(text) && !blank && read->content != text) __builtin_trap();
  if (IsPlainAscii(text) && (attribute != text || content != text)) __builtin_trap();

  std::wstring wide;
  for (size_t i = 0; i + 3 < size; i += 4) {
    wide += static_cast<wchar_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16 | data[i + 3] << 24);
  }
  const std::wstring wideEscaped = pemu::XmlEscape(wide, pemu::XmlPlace::kAttribute);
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
  if (!AllXmlChars(utf8) || !Parse("<r a='" + utf8 + "' b='" + utf8 + "'>" + utf8 + "</r>")) __builtin_trap();
  return 0;
}
