// The parts of an http or https URL that the program checks before it makes a
// call: the scheme, the host, the port and the origin they form, as libcurl
// reads the URL.
//
//   std::optional<pemu::HttpUrl> url = pemu::ParseHttpUrl(address);
//   if (!url || url->scheme != "https") return Refuse();
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pemu {

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  int port = 0;        // the default port of the scheme when none is given
  // scheme://host, with ":port" when it is not the scheme's default.
  std::string Origin() const;
  // The host is this machine by its very writing: localhost, an IPv4 literal
  // in 127.0.0.0/8 or [::1]. A name that only looks local (127.example.com)
  // is whatever its DNS says.
  bool IsLoopback() const;
};

// The parts of url, or nothing when it is not an http or https URL with a host.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

// The origin of url (HttpUrl::Origin), or nothing.
std::optional<std::string> HttpOrigin(std::string_view url);

}  // namespace pemu
