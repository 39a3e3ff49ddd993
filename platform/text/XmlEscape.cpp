#include "XmlEscape.h"

namespace pemu {
namespace {

// The entity of a character that must be escaped, or nullptr.
const char* EntityOf(char32_t c) {
  switch (c) {
    case U'&': return "&amp;";
    case U'<': return "&lt;";
    case U'>': return "&gt;";
    case U'\'': return "&#39;";
    case U'"': return "&#34;";
    default: return nullptr;
  }
}

template <typename String, typename View>
String Escape(View text) {
  using Char = typename String::value_type;
  String out;
  out.reserve(text.size());
  for (auto c : text) {
    const char* entity = EntityOf(static_cast<char32_t>(c));
    if (entity == nullptr) {
      out += c;
    } else {
      for (const char* p = entity; *p != '\0'; ++p) out += static_cast<Char>(*p);
    }
  }
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view text) { return Escape<std::string>(text); }

std::wstring XmlEscape(std::wstring_view text) { return Escape<std::wstring>(text); }

}  // namespace pemu
