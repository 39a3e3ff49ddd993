#include "platform/http/HttpUrl.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "platform/base/Text.h"
#include "platform/http/Origin.h"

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

bool HttpUrl::IsLoopback() const { return ReachesThisMachine(host); }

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
  HttpUrl parts{AsciiLower(*scheme), AsciiLower(*host), 0, {}};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), parts.port);
  if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
  const int standard = parts.scheme == "https" ? 443 : 80;
  std::optional<std::string> origin = OriginOf(url);
  if (!origin || *origin != parts.scheme + "://" + parts.host +
                                 (parts.port == standard ? "" : ":" + std::to_string(parts.port))) {
    return std::nullopt;
  }
  parts.origin = std::move(*origin);
  return parts;
}

}  // namespace pemu
