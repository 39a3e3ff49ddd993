// The HTTP client's judge of a URL (a page's sentence or effect URL, a
// redirect's Location) on whatever bytes, in a UTF-8 locale, where libcurl
// converts international names. A URL it takes must be one whose host and
// port libcurl itself connects to: libcurl's own reading of the URL, in its
// IDNA form, gives the same host and port; the origin names them; the origin
// is itself taken with the same parts. And a host that the C library reads
// as an IPv4 or IPv6 address must count as this machine exactly when that
// address is loopback or unspecified (or the IPv4-mapped form of one), so
// that no request meant for this machine goes through a proxy.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Text.h"
#include "platform/http/HttpUrl.h"

namespace {

const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// A UTF-8 locale for one input, the process's own afterwards: the target
// shares its process with others in the regression tests.
class Utf8Locale {
 public:
  Utf8Locale() : old_(std::setlocale(LC_ALL, nullptr)) { ok_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }
  ~Utf8Locale() { std::setlocale(LC_ALL, old_.c_str()); }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

std::optional<std::string> CurlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, part, &text, flags);
  std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
  if (code != CURLUE_OK || text == nullptr) return std::nullopt;
  return std::string(text);
}

bool IsLoopbackIpv4(uint32_t value) { return (value >> 24) == 127 || value == 0; }

// Whether the C library reads host as an address (as getaddrinfo does, which
// libcurl calls), and whether that address is this machine.
std::optional<bool> AddressIsThisMachine(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  bool local = false;
  if (found->ai_family == AF_INET) {
    local = IsLoopbackIpv4(ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr));
  } else if (found->ai_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    uint32_t mapped = 0;
    std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
    local = IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) ||
            (IN6_IS_ADDR_V4MAPPED(&address) && IsLoopbackIpv4(ntohl(mapped)));
  }
  ::freeaddrinfo(found);
  return local;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Utf8Locale utf8;
  if (!kCurlReady || !utf8.ok()) return 0;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(url);
  if (!parts) return 0;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> curl(curl_url(), curl_url_cleanup);
  if (curl_url_set(curl.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) __builtin_trap();
  const std::optional<std::string> host = CurlPart(curl.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  const std::optional<std::string> port = CurlPart(curl.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || pemu::AsciiLower(*host) != parts->host || !port || *port != std::to_string(parts->port)) {
    __builtin_trap();
  }
  const bool standard = parts->port == (parts->scheme == "https" ? 443 : 80);
  if (parts->origin !=
      parts->scheme + "://" + parts->host + (standard ? "" : ":" + std::to_string(parts->port))) {
    __builtin_trap();
  }
  for (const char c : parts->host) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) __builtin_trap();
  }
  const std::optional<pemu::HttpUrl> again = pemu::ParseHttpUrl(parts->origin + "/");
  if (!again || again->host != parts->host || again->port != parts->port || again->origin != parts->origin) {
    __builtin_trap();
  }
  if (const std::optional<bool> local = AddressIsThisMachine(parts->host); local && *local != parts->IsLoopback()) {
    __builtin_trap();
  }
  return 0;
}
