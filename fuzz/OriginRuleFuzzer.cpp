// The local servers' origin rule on whatever headers a page or a tool sends.
// Only the allowed origins' own forms may pass: an Origin or Referer that is
// obeyed must name an allowed origin by its scheme, host and port (with at
// most a user part before the host, and a path, query or fragment after the
// port), a page secret must be the secret itself, a request for anything but
// a script or fetch is refused, and so is one that repeats a field. A
// preflight passes only with an allowed origin written as a browser writes it.
//
// Input: one byte whose low six bits say which headers are present (Origin,
// Referer, Sec-Fetch-Site, Sec-Fetch-Mode, the page secret, Sec-Fetch-Dest)
// and whose seventh says one came twice, then their values in that order,
// separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/core/ChannelPolicy.h"

namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool EndsAuthority(std::string_view rest) {
  return rest.empty() || rest[0] == '/' || rest[0] == '\\' || rest[0] == '?' || rest[0] == '#';
}

// scheme "://" [user "@"] host tail followed by nothing or a path, query or
// fragment, where the user part holds none of / \ ? # and tail is one of the
// ways to write the origin's port.
bool IsFormOf(std::string_view text, std::string_view scheme, std::string_view host,
              std::initializer_list<std::string_view> tails) {
  const std::string lower = Lower(text);
  std::string_view rest(lower);
  const std::string prefix = std::string(scheme) + "://";
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.substr(0, host.size()) != host) return false;
  rest.remove_prefix(host.size());
  for (std::string_view tail : tails) {
    if (rest.substr(0, tail.size()) == tail && EndsAuthority(rest.substr(tail.size()))) return true;
  }
  return false;
}

bool IsAllowedForm(std::string_view text) {
  return IsFormOf(text, "https", "lessons.example.org", {"", ":", ":443"}) ||
         IsFormOf(text, "http", "school.example", {":8080"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned present = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::optional<std::string_view>> fields;
  for (unsigned i = 0; i < 6; ++i) {
    const size_t end = rest.find('\n');
    const std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    fields.push_back(present & (1u << i) ? std::optional(value) : std::nullopt);
  }
  const OriginPolicy::Source source{.origin = fields[0], .referer = fields[1], .secFetchSite = fields[2],
                                    .secFetchMode = fields[3], .secFetchDest = fields[5], .pageSecret = fields[4],
                                    .repeated = (present & 0x40) != 0};
  const OriginPolicy policy({"https://lessons.example.org", "http://school.example:8080"});
  if (policy.AllowsPreflight(source, "GET", std::nullopt) &&
      (source.repeated || (source.origin != "https://lessons.example.org" &&
                           source.origin != "http://school.example:8080"))) {
    __builtin_trap();
  }
  const OriginPolicy::Decision decision = policy.Check(source, kSecret);
  if (!decision.allowed) {
    if (!decision.allowOrigin.empty()) __builtin_trap();
    return 0;
  }
  if (!decision.allowOrigin.empty() && (!source.origin || decision.allowOrigin != *source.origin)) {
    __builtin_trap();
  }
  if (source.repeated) __builtin_trap();
  if (source.secFetchDest && Lower(*source.secFetchDest) != "script" && Lower(*source.secFetchDest) != "empty") {
    __builtin_trap();
  }
  if (source.pageSecret) {
    if (*source.pageSecret != kSecret) __builtin_trap();
    return 0;
  }
  if (source.secFetchMode && Lower(*source.secFetchMode) == "navigate") __builtin_trap();
  if (source.origin) {
    if (!IsAllowedForm(*source.origin)) __builtin_trap();
  } else {
    if (source.secFetchSite) __builtin_trap();
    if (source.referer && !IsAllowedForm(*source.referer)) __builtin_trap();
  }
  // The browser vouches for a script only from an allowed page.
  if (fields[1] && policy.VouchesFor("http://localhost:50175/", *fields[1], true, 50175, 50180) &&
      !IsAllowedForm(*fields[1])) {
    __builtin_trap();
  }
  return 0;
}
