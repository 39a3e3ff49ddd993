#include "app/shell/core/RequestRule.h"

#include <algorithm>
#include <optional>

#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

std::string Origin(std::string_view initiator) {
  return initiator.empty() ? std::string("an opaque origin: data:, sandboxed") : std::string(initiator);
}

// Who started a navigation, as far as the rules care.
enum class Starter { kProgram, kAllowed, kOther };

Starter StarterOf(const BrowserRequest& request, const OriginPolicy& pages) {
  if (request.initiator.empty()) {
    return request.programsOwn && request.kind == RequestKind::kMainFrame ? Starter::kProgram : Starter::kOther;
  }
  return pages.IsAllowed(request.initiator) ? Starter::kAllowed : Starter::kOther;
}

std::string_view SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// What a navigation to url shows without a network request when that names
// no allowed origin: "about:", "data:", "blob: of <origin>"... Empty for
// every other URL and for a blob: or filesystem: URL of an allowed origin.
std::string RequestlessPage(std::string_view url, const OriginPolicy& pages) {
  const std::string scheme = pemu::AsciiLower(SchemeOf(url));
  if (scheme == "about" || scheme == "data") return scheme + ":";
  if (scheme != "blob" && scheme != "filesystem") return {};
  const std::optional<std::string> inner = PageOriginOf(url);
  if (inner && pages.IsAllowed(*inner)) return {};
  return scheme + ": of " + (inner ? *inner : std::string("no origin"));
}

bool ShowsAllowedPage(std::string_view shownUrl, const OriginPolicy& pages) {
  const std::optional<std::string> shown = PageOriginOf(shownUrl);
  return shown && pages.IsAllowed(*shown);
}

}  // namespace

std::optional<std::string> PageOriginOf(std::string_view url) {
  const std::string scheme = pemu::AsciiLower(SchemeOf(url));
  if (scheme == "blob" || scheme == "filesystem") return OriginOf(url.substr(scheme.size() + 1));
  return OriginOf(url);
}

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
  if (request.kind == RequestKind::kSubFrame) {
    RequestVerdict frame = JudgeFrameNavigation(request);
    if (frame.block) return frame;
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
          .refusal = "Custom-scheme command refused: the browser typed its navigation a redirect, as it types a "
                     "server's or service worker's redirect, location.replace(), every navigation of an iframe "
                     "whose src was set after it was inserted, an about:blank iframe's contentWindow.location set "
                     "later, and any navigation a document starts before its load event; send scheme commands "
                     "after the load event with location.href, location.assign(), a link or a new iframe given "
                     "its src before it is inserted, and commands needed before the load event to the HTTP "
                     "ports."};
}

RequestVerdict RequestRule::JudgeSchemeInitiator(std::string_view initiator) const {
  if (pages_.IsAllowed(initiator)) return {};
  return {.block = true,
          .refusal = "Custom-scheme command refused: the page's origin is not allowed (" + Origin(initiator) +
                     "); serve the lesson page and its frames from an origin of allowedOrigins."};
}

RequestVerdict RequestRule::JudgeWindowNavigation(std::string_view shownUrl,
                                                  const BrowserRequest& request) const {
  if (request.kind != RequestKind::kMainFrame || StarterOf(request, pages_) != Starter::kOther) return {};
  if (!ShowsAllowedPage(shownUrl, pages_)) return {};
  return {.block = true,
          .refusal = "Navigation of the lesson window refused: a document of another origin (" +
                     Origin(request.initiator) +
                     ") tried to replace the lesson page; only the lesson page itself navigates its window "
                     "(open other sites in a pop-up)."};
}

RequestVerdict RequestRule::JudgeRequestlessNavigation(const WindowNavigation& navigation) const {
  if (!navigation.byDocument || !ShowsAllowedPage(navigation.shownUrl, pages_)) return {};
  const std::string page = RequestlessPage(navigation.url, pages_);
  if (page.empty()) return {};
  if (page == "about:") {
    // Chromium commits about: pages before any hook could cancel them.
    return {.block = true,
            .refusal = "Navigation of the lesson window refused: a document sent it to about:, which replaced the "
                       "lesson page; the window goes back to the lesson page, which loads again; only pages of "
                       "the allowed origins and their blob: pages replace it (open other pages in a pop-up)."};
  }
  return {.block = true,
          .refusal = "Navigation of the lesson window refused: a document started a navigation to " + page +
                     ", a page that would replace the lesson page; only pages of the allowed origins and "
                     "their blob: pages replace it (open other pages in a pop-up)."};
}

RequestVerdict RequestRule::JudgeFrameNavigation(const BrowserRequest& request) const {
  if (request.kind != RequestKind::kSubFrame || StarterOf(request, pages_) != Starter::kOther) return {};
  const std::optional<std::string> target = PageOriginOf(request.url);
  if (!target || !pages_.IsAllowed(*target)) return {};
  return {.block = true,
          .refusal = "Navigation of a frame refused: a document of another origin (" + Origin(request.initiator) +
                     ") tried to load a page of " + *target +
                     " in a frame; only a lesson page points its frames at the lesson's origins."};
}
