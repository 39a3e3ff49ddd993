// Whom a URL names: its origin, and whether a host is this machine.
//
// Two sets of loopback hosts, for two purposes:
//   ReachesThisMachine: every spelling of a host that connects to this
//     machine. What must never leave it (the proxy bypass) and what the
//     browser's block of the local command ports must catch, so it is wide:
//     a page or a setting may write any of them.
//   IsLocalServerName: the three names the program itself gives this
//     machine's servers (localhost, 127.0.0.1, [::1]). The Host values the
//     local command servers accept (IsLocalServerHost), and the only hosts a
//     secret may travel to over plain http (the deep-link key). A request
//     under any other name (one a DNS answer points here, 0.0.0.0, a sub-name
//     of localhost) did not come from an address the program handed out.
//
//   std::optional<std::string> origin = pemu::OriginOf(url);
//   if (origin && *origin == allowed) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pemu {

// "scheme://host[:port]" of a URL, lower case, without a default port (80 for
// http, 443 for https); nullopt for text that is not an absolute URL with a
// host (the origin "null" included). In http and https URLs a backslash ends
// the authority as '/' does, as browsers read them.
std::optional<std::string> OriginOf(std::string_view url);

// True when host (as in a URL: an IPv6 address in brackets, any letter case)
// is this machine by its very writing: localhost and its sub-names, an IPv4
// address in 127.0.0.0/8 or 0.0.0.0, the IPv6 loopback and unspecified
// addresses, and the IPv4-mapped forms of those IPv4 addresses. A name that
// only looks local (127.example.com) is whatever its DNS says, and so is a
// name with a trailing dot (localhost.) to libcurl; the browser reads that
// one as the name without the dot, so its rule drops the dot first, and the
// HTTP client never lets a proxy have it (HttpUrl::IsLoopback).
bool ReachesThisMachine(std::string_view host);

// True when host is "localhost", "127.0.0.1" or "[::1]" (in any letter case).
bool IsLocalServerName(std::string_view host);

// True when hostAndPort is IsLocalServerName, ':' and port.
bool IsLocalServerHost(std::string_view hostAndPort, int port);

}  // namespace pemu
