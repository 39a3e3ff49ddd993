#include "platform/http/Origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/base/Text.h"

namespace pemu {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// 127.0.0.0/8 or 0.0.0.0, which connects to this machine on Linux.
bool IsLoopbackIpv4Value(uint32_t value) { return (value >> 24) == 127 || value == 0; }

// IsLoopbackIpv4Value in dotted decimal only: "127.1" or "0177.0.0.1" are
// names to a resolver.
bool IsLoopbackIpv4(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return IsLoopbackIpv4Value(ntohl(address.s_addr));
}

// [::1], [::] and an IPv4-mapped address that IsLoopbackIpv4Value takes
// ([::ffff:0:0] too: it connects as 0.0.0.0 does), in any spelling.
bool IsLoopbackIpv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  in6_addr address{};
  const std::string inner(host.substr(1, host.size() - 2));
  if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  uint32_t mapped = 0;
  std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
  return IsLoopbackIpv4Value(ntohl(mapped));
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  const std::string scheme = AsciiLower(url.substr(0, schemeEnd));
  if (!IsAsciiAlpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const bool httpLike = scheme == "http" || scheme == "https";
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of(httpLike ? "/\\?#" : "/?#"));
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
  // Brackets and colons belong to an IPv6 literal only, which is one whole
  // bracketed host ("a:80:" or "[::1]x" name no host).
  const bool literal = host.front() == '[';
  if (literal && (host.size() < 3 || host.back() != ']')) return std::nullopt;
  const std::string_view inner = literal ? host.substr(1, host.size() - 2) : host;
  for (char c : inner) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '[' ||
        c == ']' || (c == ':' && !literal)) {
      return std::nullopt;
    }
  }
  std::string origin = scheme + "://" + AsciiLower(host);
  const bool defaultPort = port.empty() || (scheme == "http" && port == "80") ||
                           (scheme == "https" && port == "443");
  if (!defaultPort) origin += ":" + std::string(port);
  return origin;
}

bool ReachesThisMachine(std::string_view host) {
  const std::string name = AsciiLower(host);
  return name == "localhost" || EndsWith(name, ".localhost") || IsLoopbackIpv4(name) || IsLoopbackIpv6(name);
}

bool IsLocalServerName(std::string_view host) {
  const std::string name = AsciiLower(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool IsLocalServerHost(std::string_view hostAndPort, int port) {
  const size_t colon = hostAndPort.rfind(':');
  if (colon == std::string_view::npos || hostAndPort.substr(colon + 1) != std::to_string(port)) return false;
  return IsLocalServerName(hostAndPort.substr(0, colon));
}

}  // namespace pemu
