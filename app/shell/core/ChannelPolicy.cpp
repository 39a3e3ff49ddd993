#include "ChannelPolicy.h"

#include <algorithm>
#include <cctype>

#include "Settings.h"

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, schemeEnd));
  if (!IsAsciiAlpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ':' unless that ':' is inside an IPv6 literal.
  std::string_view host = authority;
  std::string_view port;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!port.empty() && !IsDecimal(port)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '"' || c == '\\') {
      return std::nullopt;
    }
  }
  std::string origin = scheme + "://" + Lower(host);
  const bool defaultPort = port.empty() || (scheme == "http" && port == "80") ||
                           (scheme == "https" && port == "443");
  if (!defaultPort) origin += ":" + std::string(port);
  return origin;
}

std::vector<std::string> AllowedOriginsFromSettings() {
  std::vector<std::string> listed = pemu::Settings::GetStringList(kAllowedOriginsKey);
  if (listed.empty()) listed.push_back(pemu::Settings::GetString(pemu::kLessonServerKey));
  std::vector<std::string> origins;
  for (const std::string& entry : listed) {
    if (auto origin = OriginOf(entry)) origins.push_back(*origin);
  }
  return origins;
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (auto origin = OriginOf(entry)) allowed_.push_back(*origin);
  }
}

bool OriginPolicy::IsAllowed(std::string_view origin) const {
  std::optional<std::string> normal = OriginOf(origin);
  return normal && std::find(allowed_.begin(), allowed_.end(), *normal) != allowed_.end();
}

OriginPolicy::Decision OriginPolicy::Check(std::optional<std::string_view> origin,
                                           std::optional<std::string_view> referer,
                                           std::optional<std::string_view> secFetchSite) const {
  if (origin) {
    if (!IsAllowed(*origin)) return {};
    return {true, std::string(*origin)};
  }
  if (referer) return {IsAllowed(*referer), {}};
  return {!secFetchSite || Lower(*secFetchSite) == "none", {}};
}

bool IsLoopbackHost(std::string_view host, int port) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  const std::string name = Lower(host.substr(0, colon));
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}
