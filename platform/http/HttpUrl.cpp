#include "platform/http/HttpUrl.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/base/Text.h"
#include "platform/http/Origin.h"

namespace pemu {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> Part(const UrlHandle& url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url.get(), part, &text, flags);
  // libcurl 7.88 hands back the host even when its IDNA conversion failed.
  std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
  if (code != CURLUE_OK || text == nullptr) return std::nullopt;
  return std::string(text);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// url read by libcurl, or a null handle when libcurl does not read it.
UrlHandle Read(std::string_view url) {
  UrlHandle handle(nullptr, curl_url_cleanup);
  // libcurl also reads "https:///host" and "https:/host" as URLs with a host.
  const std::size_t authority = url.find("://");
  if (authority == std::string_view::npos || url.substr(authority + 3, 1) == "/") return handle;
  const std::string text(url);
  if (text.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos) return handle;
  handle.reset(curl_url());
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) handle.reset();
  return handle;
}

// The parts of url as libcurl reads it, with the host as written (an
// international name not yet in its IDNA form), when OriginOf reads the same
// host and port in it.
std::optional<HttpUrl> WrittenParts(std::string_view url, const UrlHandle& handle) {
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

}  // namespace

bool HttpUrl::IsLoopback() const {
  // libcurl asks DNS for "localhost.", whose answer is as likely this
  // machine as the name without the dot.
  const bool dotted = host.size() > 1 && host.back() == '.';
  return ReachesThisMachine(dotted ? std::string_view(host).substr(0, host.size() - 1) : host);
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  const UrlHandle handle = Read(url);
  if (!handle) return std::nullopt;
  std::optional<HttpUrl> written = WrittenParts(url, handle);
  if (!written || IsAscii(written->host)) return written;
  // libcurl connects to an international name in its IDNA form, made by the
  // same conversion as here (by the locale's character set: none in the C
  // locale). That form may be another spelling of a host ("ｌｏｃａｌｈｏｓｔ",
  // a zero-width space before 127.0.0.1, a full-width "１２７.１"): it must be
  // a host written plainly itself, and it is the host and origin of the URL.
  const std::optional<std::string> ace = Part(handle, CURLUPART_HOST, CURLU_PUNYCODE);
  if (!ace || !IsAscii(*ace)) return std::nullopt;
  const std::string connected = written->scheme + "://" + *ace + ":" + std::to_string(written->port) + "/";
  const UrlHandle again = Read(connected);
  if (!again) return std::nullopt;
  std::optional<HttpUrl> parts = WrittenParts(connected, again);
  if (!parts || parts->host != AsciiLower(*ace) || parts->port != written->port) return std::nullopt;
  return parts;
}

}  // namespace pemu
