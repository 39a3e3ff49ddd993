// An origin as the channels' rules compare it: read once from a URL
// (pemu::OriginOf: lower case, no default port), then asked for its parts
// rather than taken apart again by each caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class WebOrigin {
 public:
  // The origin of url; nullopt for text with none (the origin "null", about:, data:).
  static std::optional<WebOrigin> Of(std::string_view url);
  // The origin of the page at url: for a blob: or filesystem: URL that of
  // the URL inside it, whose document made it; else Of(url).
  static std::optional<WebOrigin> OfPage(std::string_view url);

  // "scheme://host[:port]".
  const std::string& Text() const { return text_; }
  std::string_view Scheme() const;
  // "host[:port]", an IPv6 host in brackets.
  std::string_view Authority() const;
  std::string_view Host() const;
  // The port as written; empty for the scheme's default.
  std::string_view Port() const;

  // True when the origin is scheme://<one of the local servers' names>:port
  // (pemu::IsLocalServerHost).
  bool IsLocalServer(std::string_view scheme, int port) const;

  bool operator==(const WebOrigin& other) const { return text_ == other.text_; }

 private:
  explicit WebOrigin(std::string text);

  std::string text_;
  size_t schemeEnd_ = 0;  // the position of "://"
};
