#include "app/shell/core/CommandAttributes.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <tinyxml2.h>

#include "platform/base/Text.h"

namespace {

bool IsCBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

std::vector<std::int32_t> ReadIndexList(std::string_view text) {
  std::vector<std::int32_t> indexes;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) indexes.push_back(ReadInt(text.substr(start, end - start)));
    start = end + 1;
  }
  return indexes;
}

std::int32_t ReadInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[i] - '0'), kLimit);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

double ReadDouble(std::string_view text) {
  const std::string terminated(text.substr(0, text.find('\0')));
  return strtod_l(terminated.c_str(), nullptr, CLocale());
}

std::string CommandAttributes::Utf8(const char* name) const {
  const char* value = element_.Attribute(name);
  return value ? value : "";
}

std::wstring CommandAttributes::Text(const char* name) const { return pemu::Utf8ToWide(Utf8(name)); }

bool CommandAttributes::IsPresent(const char* name) const {
  const char* value = element_.Attribute(name);
  return value != nullptr && value[0] != '\0';
}
