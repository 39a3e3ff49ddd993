// The safety rules of the local command channels. Any web page the user opens
// can send requests to the program's loopback servers, so a request is obeyed
// only when
//   - its Host header names the loopback server itself (localhost, 127.0.0.1
//     or [::1] with the server's port), which defeats DNS rebinding;
//   - its origin is allowed: the Origin header, else the Referer's origin,
//     must be one of the allowed origins; a request with neither header
//     passes only when Sec-Fetch-Site is absent or "none" (typed by the user,
//     not sent by a page);
// (A GET's reply-function name, which is echoed into the answer, must also be
// plain: IsPlainCallbackName in HttpCommand.h.)
//
// The allowed origins are the settings' allowedOrigins list, or, when that is
// empty, the origin of the lessonServer setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kAllowedOriginsKey = "allowedOrigins";

// "scheme://host[:port]" of a URL, lower case, without a default port (80 for
// http, 443 for https); nullopt for text that is not an absolute URL with a
// host (the origin "null" included).
std::optional<std::string> OriginOf(std::string_view url);

// The allowed origins of the settings, normalised by OriginOf.
std::vector<std::string> AllowedOriginsFromSettings();

class OriginPolicy {
 public:
  // Entries that are not origins are dropped.
  explicit OriginPolicy(const std::vector<std::string>& allowed);

  bool IsAllowed(std::string_view origin) const;

  // The decision for one request from its three headers (nullopt: absent).
  struct Decision {
    bool allowed = false;
    std::string allowOrigin;  // the Origin header to echo; empty: none
  };
  Decision Check(std::optional<std::string_view> origin, std::optional<std::string_view> referer,
                 std::optional<std::string_view> secFetchSite) const;

 private:
  std::vector<std::string> allowed_;
};

// True when host is "localhost:<port>", "127.0.0.1:<port>" or "[::1]:<port>"
// (the name in any letter case).
bool IsLoopbackHost(std::string_view host, int port);
