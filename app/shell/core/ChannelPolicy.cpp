#include "app/shell/core/ChannelPolicy.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/settings/Settings.h"

namespace {

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
bool SameSecret(std::string_view given, std::string_view secret) {
  unsigned difference = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i]) ^
                  static_cast<unsigned char>(secret[i % secret.size()]);
  }
  return difference == 0;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string> AllowedOriginsFromSettings() {
  std::vector<std::string> listed = pemu::Settings::GetStringList(kAllowedOriginsKey);
  if (listed.empty()) {
    // The lesson pages: the lesson server's, and those of the schools that
    // serve them over plain http.
    listed.push_back(pemu::Settings::GetString(pemu::kLessonServerKey));
    for (const std::string& entry : pemu::Settings::GetStringList(kSecureOriginsKey)) {
      if (entry.rfind("http://", 0) == 0) listed.push_back(entry);
    }
  }
  std::vector<std::string> origins;
  for (const std::string& entry : listed) {
    auto origin = OriginOf(entry);
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
      origins.push_back(*origin);
    }
  }
  return origins;
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (auto origin = OriginOf(entry)) allowed_.push_back(*origin);
  }
}

bool OriginPolicy::IsAllowed(std::string_view origin) const {
  const std::optional<WebOrigin> normal = WebOrigin::Of(origin);
  return normal && IsAllowed(*normal);
}

bool OriginPolicy::IsAllowed(const WebOrigin& origin) const {
  return std::find(allowed_.begin(), allowed_.end(), origin.Text()) != allowed_.end();
}

OriginPolicy::Decision OriginPolicy::Check(const Source& source, std::string_view pageSecret) const {
  if (source.repeated) return {};
  if (source.secFetchDest) {
    const std::string dest = pemu::AsciiLower(*source.secFetchDest);
    if (dest != "script" && dest != "empty") return {};
  }
  if (source.pageSecret) {
    if (pageSecret.empty() || !SameSecret(*source.pageSecret, pageSecret)) return {};
    const bool echo = source.origin && IsAllowed(*source.origin);
    return {true, echo ? std::string(*source.origin) : std::string()};
  }
  if (source.secFetchMode && pemu::AsciiLower(*source.secFetchMode) == "navigate") return {};
  if (source.origin) {
    if (!IsAllowed(*source.origin)) return {};
    return {true, std::string(*source.origin)};
  }
  if (source.secFetchSite) return {};
  return {!source.referer || IsAllowed(*source.referer), {}};
}

bool OriginPolicy::VouchesFor(std::string_view requestUrl, std::string_view initiator, bool script,
                              int httpPort, int httpsPort) const {
  if (!script || !IsAllowed(initiator)) return false;
  const std::optional<WebOrigin> target = WebOrigin::Of(requestUrl);
  return target && (target->IsLocalServer("http", httpPort) || target->IsLocalServer("https", httpsPort));
}

bool OriginPolicy::AllowsPreflight(const Source& source, std::optional<std::string_view> requestMethod,
                                   std::optional<std::string_view> requestHeaders) const {
  // The answer echoes the Origin, so it must be the one origin a browser
  // would have written.
  if (source.repeated || !source.origin || OriginOf(*source.origin) != *source.origin) return false;
  if (!IsAllowed(*source.origin) || !requestMethod) return false;
  if (*requestMethod != "GET" && *requestMethod != "POST") return false;
  if (!requestHeaders) return true;
  // A comma-separated list of names; the browser sends them in lower case.
  std::string_view rest = *requestHeaders;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string name = pemu::AsciiLower(TrimBlanks(rest.substr(0, comma)));
    if (!name.empty() && name != pemu::AsciiLower(kPageSecretHeader)) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

std::string NewPageSecret() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      pemu::DiagError() << "No random source for the page secret: the page's JSONP is not served.\n";
      return {};
    }
    filled += static_cast<size_t>(got);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : bytes) {
    secret += kHex[b >> 4];
    secret += kHex[b & 15];
  }
  return secret;
}
