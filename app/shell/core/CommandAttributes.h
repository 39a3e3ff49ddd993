// Reads the attributes of a page command's element. Names are exact and
// case-sensitive; an absent attribute reads as empty text. An attribute is
// present when it exists and has a value. Numbers follow the C library's
// conversions in the C locale, whatever the process locale is:
//   integers: leading blanks, an optional sign and decimal digits; the first
//     other character ends the number, no digits give 0; values beyond the
//     32-bit range saturate at its ends;
//   floating point: like strtod (so "nan", "inf", "1e999" and hex forms are
//     read as such; callers check the range they need).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

std::int32_t ReadInt(std::string_view text);
double ReadDouble(std::string_view text);
// Comma-separated integers (a SentenceIdxArray), empty pieces skipped.
std::vector<std::int32_t> ReadIndexList(std::string_view text);

class CommandAttributes {
 public:
  explicit CommandAttributes(const tinyxml2::XMLElement& element) : element_(element) {}

  std::string Utf8(const char* name) const;
  std::wstring Text(const char* name) const;
  bool IsPresent(const char* name) const;
  std::int32_t Int(const char* name) const { return ReadInt(Utf8(name)); }
  double Double(const char* name) const { return ReadDouble(Utf8(name)); }

 private:
  const tinyxml2::XMLElement& element_;
};
