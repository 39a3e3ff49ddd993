#include "app/shell/core/ReplyText.h"

#include <charconv>

#include "platform/base/Text.h"
#include "platform/text/XmlEscape.h"

std::wstring ReplyNumber(long long value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::wstring(buffer, end);
}

std::wstring ReplyDecimal(double value) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  return result.ec == std::errc() ? std::wstring(buffer, result.ptr) : std::wstring(L"0.000000");
}

std::wstring ReplyText(std::string_view utf8) { return pemu::XmlEscape(pemu::Utf8ToWide(utf8)); }

std::wstring ReplyText(std::wstring_view text) { return pemu::XmlEscape(text); }

std::wstring ReplyAttribute(std::string_view utf8) {
  return pemu::XmlEscape(pemu::Utf8ToWide(utf8), pemu::XmlPlace::kAttribute);
}

std::wstring AutoRecStateReply(bool recording) {
  return recording ? L"<FlashGame APReturn='AUTO_REC_STATE' State='1' />"
                   : L"<FlashGame APReturn='AUTO_REC_STATE' State='0' />";
}
