#include "app/shell/core/RequestRule.h"

#include <algorithm>
#include <optional>

#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

std::string Origin(std::string_view initiator) {
  return initiator.empty() ? std::string("none") : std::string(initiator);
}

}  // namespace

void ReportRefusal(const RequestVerdict& verdict) {
  if (!verdict.refusal.empty()) pemu::DiagError() << verdict.refusal << "\n";
}

bool IsCommandSchemeUrl(std::string_view url) {
  return url.size() >= kStayUrl.size() && url[kCommandScheme.size()] == ':' &&
         pemu::AsciiLower(url.substr(0, kCommandScheme.size())) == kCommandScheme;
}

bool IsLocalPortUrl(std::string_view url, int httpPort, int httpsPort) {
  const std::optional<std::string> origin = OriginOf(url);
  if (!origin) return false;
  // Only these schemes open a connection to a port (a WebSocket by an HTTP
  // request); any other scheme's authority is a name, not a place.
  const size_t schemeEnd = origin->find("://");
  const std::string_view scheme = std::string_view(*origin).substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  const std::string_view authority = std::string_view(*origin).substr(schemeEnd + 3);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return false;
  const std::string_view port = authority.substr(colon + 1);
  const bool ours = (httpPort > 0 && port == std::to_string(httpPort)) ||
                    (httpsPort > 0 && port == std::to_string(httpsPort));
  // The browser connects "localhost." as "localhost".
  std::string_view host = authority.substr(0, colon);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ours && pemu::ReachesThisMachine(host);
}

RequestRule::RequestRule(OriginPolicy pages, int httpPort, int httpsPort)
    : pages_(std::move(pages)), httpPort_(httpPort), httpsPort_(httpsPort) {}

RequestVerdict RequestRule::Judge(const BrowserRequest& request) const {
  if (IsCommandSchemeUrl(request.url)) {
    if (request.kind != RequestKind::kMainFrame && request.kind != RequestKind::kSubFrame) {
      return {.block = true,
              .refusal = "Custom-scheme command refused: it was requested as a resource (an image, stylesheet, "
                         "prefetch or preload), not by navigating a frame; send it with "
                         "location.href = 'quillonap:...'."};
    }
    if (request.redirectTyped) return JudgeNavigation(request.url, true);
    return {};
  }
  if (!IsLocalPortUrl(request.url, httpPort_, httpsPort_)) return {};
  if (request.kind != RequestKind::kScript && request.kind != RequestKind::kFetch) {
    return {.block = true,
            .refusal = "Request to a local command port blocked: only a script (JSONP) or fetch/XMLHttpRequest "
                       "may carry a command, not an image, font, stylesheet, media, beacon, prefetch or "
                       "document; send commands with <script src> or fetch()."};
  }
  RequestVerdict verdict;
  verdict.vouch = pages_.VouchesFor(request.url, request.initiator, request.kind == RequestKind::kScript,
                                    httpPort_, httpsPort_);
  return verdict;
}

RequestVerdict RequestRule::JudgeNavigation(std::string_view url, bool redirectTyped) {
  if (!redirectTyped || !IsCommandSchemeUrl(url)) return {};
  if (url == kStayUrl) return {.block = true, .refusal = {}};
  return {.block = true,
          .refusal = "Custom-scheme command refused: it came by a redirect, or its document sent it while still "
                     "loading; send scheme commands after the page's load event (for example with "
                     "setTimeout(..., 0) from the load handler), never through a redirect."};
}

RequestVerdict RequestRule::JudgeSchemeInitiator(std::string_view initiator) const {
  if (pages_.IsAllowed(initiator)) return {};
  return {.block = true,
          .refusal = "Custom-scheme command refused: the page's origin is not allowed (" + Origin(initiator) +
                     "); serve the lesson page and its frames from an origin of allowedOrigins."};
}

RequestVerdict RequestRule::JudgeWindowNavigation(std::string_view shownUrl,
                                                  const BrowserRequest& request) const {
  if (request.kind != RequestKind::kMainFrame || request.initiator.empty()) return {};
  const std::optional<std::string> shown = OriginOf(shownUrl);
  if (!shown || !pages_.IsAllowed(*shown) || pages_.IsAllowed(request.initiator)) return {};
  return {.block = true,
          .refusal = "Navigation of the lesson window refused: a document of another origin (" +
                     Origin(request.initiator) +
                     ") tried to replace the lesson page; only the lesson page itself navigates its window "
                     "(open other sites in a pop-up)."};
}
