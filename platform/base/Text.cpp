/*
 * Converts between wide text, UTF-8 and UTF-16, one code point at a time. Sanitise is the shared
 * gate that turns surrogates and values above 0x10FFFF into U+FFFD, so the encoders only see valid
 * code points.
 */
#include "platform/base/Text.h"

namespace pemu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

char32_t Sanitise(char32_t c) {
  return (c > 0x10FFFF || IsSurrogate(c)) ? kReplacement : c;
}

// The lead byte tells the length and each later byte carries six bits. U+4F60 takes the three-byte
// branch: 0xE0 | 4, 0x80 | 0x3D, 0x80 | 0x20, giving E4 BD A0.
void AppendUtf8(std::string& out, char32_t c) {
  c = Sanitise(c);
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point starting at text[i] and advances i; rejects
// overlong forms, surrogates and truncated sequences.
char32_t NextUtf8(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or an impossible lead byte is consumed alone, so decoding resumes
    // at the next byte.
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(text[i]);
    // The offending byte is not consumed, as it may start the next character: C3 41 gives U+FFFD
    // and then "A".
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  // min catches overlong forms: C0 80 decodes to 0, which is below 0x80, and becomes U+FFFD.
  return c < min ? kReplacement : Sanitise(c);
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  // The loop has no step of its own; NextUtf8 moves i by at least one byte, so it ends on
  // malformed text too.
  for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(NextUtf8(text, i));
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = Sanitise(static_cast<char32_t>(w));
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // The 20 bits left after the subtraction are split in halves: U+1F600 becomes 0xF600, then
      // D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (c >> 10));
      out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    // The bound is tested before text[i + 1] is read, so a high surrogate at the very end counts
    // as a lone one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out += static_cast<wchar_t>(IsSurrogate(u) ? kReplacement : u);
    }
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pemu
