// Conversions between the program's text encodings.
//
// Wide strings (std::wstring, UTF-32 on Linux) stand for the UTF-16 strings of
// the original interfaces; narrow strings are UTF-8, which also stands in for
// the ANSI code page. Invalid input never throws: bad UTF-8 bytes and lone
// surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pemu {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 code units, as stored in files whose layout fixes UTF-16LE.
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// A..Z to a..z, every other byte as it is, whatever the process locale
// (schemes, host names, header values).
std::string AsciiLower(std::string_view text);

// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigitValue(char c);

}  // namespace pemu
