// The parts of an http or https URL that the program checks before it makes a
// call: the scheme, the host, the port and the origin they form, as libcurl
// reads the URL (the origin is that of pemu::OriginOf, Origin.h).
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
  // Lower case, as libcurl connects to it: an international name in its IDNA
  // (punycode) form; an IPv6 address in brackets.
  std::string host;
  int port = 0;        // the default port of the scheme when none is given
  std::string origin;  // scheme, host and port as OriginOf writes them
  // ReachesThisMachine(host), also with a trailing dot ("localhost."): a
  // request to it must never go through a proxy.
  bool IsLoopback() const;
};

// The parts of url, or nothing when it is not an http or https URL with a
// host, or when libcurl reads another host or port in it than OriginOf does
// (so that a check of the origin is a check of where the call goes): "127.1",
// "2130706433", "[0:0:0:0:0:0:0:1]", a port with a leading zero, or an
// international name whose IDNA form is such a spelling. An international
// name that libcurl cannot convert (in the C locale) is refused too.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

}  // namespace pemu
