#include "app/shell/core/StartUrl.h"

#include <optional>
#include <string_view>

#include "platform/http/Origin.h"

namespace {

// RFC 3986: query = *( unreserved / pct-encoded / sub-delims / ":" / "@" / "/" / "?" ).
// Of these, "&" and "+" still get encoded: a query parser reads them as a
// separator and a blank.
bool StaysInQuery(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string EncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (unsigned char c : value) {
    if (StaysInQuery(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

std::string ServerPageUrl(std::string_view lessonServer) {
  while (!lessonServer.empty() && lessonServer.back() == '/') lessonServer.remove_suffix(1);
  if (lessonServer.empty()) return {};
  return std::string(lessonServer) + std::string(kServerPagePath);
}

std::string BuildHomeUrl(const StartUrlValues& v) {
  std::string url = v.serverPage + "?ContentProvider=" + EncodeQueryValue(v.contentProvider) +
                    "&OS=" + EncodeQueryValue(v.os) + "&Version=" + EncodeQueryValue(v.version) +
                    "&CultureName=" + EncodeQueryValue(v.cultureName) +
                    "&HPort=" + std::to_string(v.httpPort) + "&Prod=" + EncodeQueryValue(v.product);
  if (v.httpsPort > 0) url += "&HSPort=" + std::to_string(v.httpsPort);
  return url;
}

namespace {

// The path of an absolute URL: from the end of its authority to its query or fragment.
std::string_view PathOf(std::string_view url) {
  const size_t authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  url.remove_prefix(authority + 3);
  const size_t start = url.find_first_of("/?#");
  if (start == std::string_view::npos || url[start] != '/') return "/";
  url.remove_prefix(start);
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

bool IsServerPage(std::string_view url, std::string_view serverPage) {
  const std::optional<std::string> origin = pemu::OriginOf(url);
  return origin && origin == pemu::OriginOf(serverPage) && PathOf(url) == PathOf(serverPage);
}

std::string LogoutUrl(std::string_view serverPage) {
  const size_t slash = serverPage.rfind('/');
  if (slash == std::string_view::npos) return std::string(kLogoutPage);
  return std::string(serverPage.substr(0, slash + 1)) + std::string(kLogoutPage);
}
