#include "platform/text/XmlEscape.h"

namespace pemu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The entity of a character that must be escaped, or nullptr. A parser
// turns a raw CR (and CR LF) into LF everywhere, and TAB and LF into blanks
// in attribute values, so these go as character references to read back as
// they were.
const char* EntityOf(char32_t c, XmlPlace place) {
  switch (c) {
    case U'&': return "&amp;";
    case U'<': return "&lt;";
    case U'>': return "&gt;";
    case U'\'': return "&#39;";
    case U'"': return "&#34;";
    case U'\r': return "&#13;";
    case U'\t': return place == XmlPlace::kAttribute ? "&#9;" : nullptr;
    case U'\n': return place == XmlPlace::kAttribute ? "&#10;" : nullptr;
    default: return nullptr;
  }
}

// XML 1.0's Char production.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point at text[*i] and advances *i past it. A byte that does not
// start a valid, shortest-form sequence reads as kReplacement on its own.
char32_t NextCodePoint(std::string_view text, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(*i);
  int length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    ++*i;
    return kReplacement;
  }
  if (*i + length > text.size()) {
    ++*i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(*i + k);
    if ((next & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += length;
  return c;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf8(const char* ascii, std::string* out) { *out += ascii; }

void AppendWide(char32_t c, std::wstring* out) { *out += static_cast<wchar_t>(c); }

void AppendWide(const char* ascii, std::wstring* out) {
  for (const char* p = ascii; *p != '\0'; ++p) *out += static_cast<wchar_t>(*p);
}

template <typename String, typename Next>
void EscapeEach(size_t size, Next next, XmlPlace place, String* out) {
  for (size_t i = 0; i < size;) {
    char32_t c = next(&i);
    if (!IsXmlChar(c)) c = kReplacement;
    const char* entity = EntityOf(c, place);
    if constexpr (sizeof(typename String::value_type) == 1) {
      entity ? AppendUtf8(entity, out) : AppendUtf8(c, out);
    } else {
      entity ? AppendWide(entity, out) : AppendWide(c, out);
    }
  }
}

}  // namespace

std::string XmlEscape(std::string_view text, XmlPlace place) {
  std::string out;
  out.reserve(text.size());
  EscapeEach(text.size(), [&](size_t* i) { return NextCodePoint(text, i); }, place, &out);
  return out;
}

std::wstring XmlEscape(std::wstring_view text, XmlPlace place) {
  std::wstring out;
  out.reserve(text.size());
  EscapeEach(text.size(), [&](size_t* i) { return static_cast<char32_t>(text[(*i)++]); }, place, &out);
  return out;
}

}  // namespace pemu
