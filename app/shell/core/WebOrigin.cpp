#include "app/shell/core/WebOrigin.h"

#include "platform/base/Text.h"
#include "platform/http/Origin.h"

WebOrigin::WebOrigin(std::string text) : text_(std::move(text)), schemeEnd_(text_.find("://")) {}

std::optional<WebOrigin> WebOrigin::Of(std::string_view url) {
  std::optional<std::string> origin = pemu::OriginOf(url);
  if (!origin || origin->find("://") == std::string::npos) return std::nullopt;
  return WebOrigin(std::move(*origin));
}

std::optional<WebOrigin> WebOrigin::OfPage(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos) {
    const std::string scheme = pemu::AsciiLower(url.substr(0, colon));
    if (scheme == "blob" || scheme == "filesystem") return Of(url.substr(colon + 1));
  }
  return Of(url);
}

std::string_view WebOrigin::Scheme() const { return std::string_view(text_).substr(0, schemeEnd_); }

std::string_view WebOrigin::Authority() const { return std::string_view(text_).substr(schemeEnd_ + 3); }

std::string_view WebOrigin::Host() const {
  const std::string_view authority = Authority();
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return authority;
  return authority.substr(0, colon);
}

std::string_view WebOrigin::Port() const {
  const std::string_view authority = Authority();
  return authority.size() == Host().size() ? std::string_view() : authority.substr(Host().size() + 1);
}

bool WebOrigin::IsLocalServer(std::string_view scheme, int port) const {
  return port > 0 && Scheme() == scheme && pemu::IsLocalServerHost(Authority(), port);
}
