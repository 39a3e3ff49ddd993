#include "platform/http/HttpUrl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <charconv>
#include <memory>

#include "platform/base/Text.h"

namespace pemu {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> Part(const UrlHandle& url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

std::string HttpUrl::Origin() const {
  const int standard = scheme == "https" ? 443 : 80;
  return scheme + "://" + host + (port == standard ? "" : ":" + std::to_string(port));
}

bool HttpUrl::IsLoopback() const {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  // libcurl also reads "https:///host" and "https:/host" as URLs with a host.
  const std::size_t authority = url.find("://");
  if (authority == std::string_view::npos || url.substr(authority + 3, 1) == "/") return std::nullopt;
  UrlHandle handle(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!handle || text.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = Part(handle, CURLUPART_SCHEME);
  std::optional<std::string> host = Part(handle, CURLUPART_HOST);
  std::optional<std::string> port = Part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  HttpUrl parts{AsciiLower(*scheme), AsciiLower(*host), 0};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), parts.port);
  if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
  return parts;
}

std::optional<std::string> HttpOrigin(std::string_view url) {
  std::optional<HttpUrl> parts = ParseHttpUrl(url);
  if (!parts) return std::nullopt;
  return parts->Origin();
}

}  // namespace pemu
