#include "app/shell/core/RequestRule.h"

#include <optional>

#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

enum class Starter { kProgram, kAllowedOrigin, kAnyoneElse };

bool IsFrame(RequestKind kind) { return kind == RequestKind::kMainFrame || kind == RequestKind::kSubFrame; }

std::string Named(std::string_view initiator) {
  return initiator.empty() ? std::string("an opaque origin: data:, sandboxed") : std::string(initiator);
}

// What a navigation to url shows without a network request when that names
// no allowed origin: "about:", "data:", "blob: of <origin>"... Empty for
// every other URL and for a blob: or filesystem: URL of an allowed origin.
std::string RequestlessPage(std::string_view url, const OriginPolicy& pages) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string scheme = pemu::AsciiLower(url.substr(0, colon));
  if (scheme == "about" || scheme == "data") return scheme + ":";
  if (scheme != "blob" && scheme != "filesystem") return {};
  const std::optional<WebOrigin> inner = WebOrigin::OfPage(url);
  if (inner && pages.IsAllowed(*inner)) return {};
  return scheme + ": of " + (inner ? inner->Text() : std::string("no origin"));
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
  const std::optional<WebOrigin> origin = WebOrigin::Of(url);
  if (!origin) return false;
  // Only these schemes open a connection to a port (a WebSocket by an HTTP
  // request); any other scheme's authority is a name, not a place.
  const std::string_view scheme = origin->Scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  const std::string_view port = origin->Port();
  const bool ours = !port.empty() && ((httpPort > 0 && port == std::to_string(httpPort)) ||
                                      (httpsPort > 0 && port == std::to_string(httpsPort)));
  // The browser connects "localhost." as "localhost".
  std::string_view host = origin->Host();
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ours && pemu::ReachesThisMachine(host);
}

RequestRule::RequestRule(OriginPolicy pages, int httpPort, int httpsPort)
    : pages_(std::move(pages)), httpPort_(httpPort), httpsPort_(httpsPort) {}

RequestVerdict RequestRule::Judge(const BrowserRequest& request) const {
  RequestVerdict verdict;
  verdict.refused = Decide(request);
  verdict.block = verdict.refused != Refusal::kNone;
  verdict.refusal = RefusalLine(verdict.refused, request);
  verdict.vouch = !verdict.block && request.hook == Hook::kRequest && request.kind == RequestKind::kScript &&
                  pages_.VouchesFor(request.url, request.initiator, true, httpPort_, httpsPort_);
  return verdict;
}

Refusal RequestRule::Decide(const BrowserRequest& request) const {
  Starter starter = Starter::kAnyoneElse;
  if (request.initiator.empty()) {
    if (request.programsOwn && request.kind == RequestKind::kMainFrame) starter = Starter::kProgram;
  } else if (pages_.IsAllowed(request.initiator)) {
    starter = Starter::kAllowedOrigin;
  }
  const std::optional<WebOrigin> shown = WebOrigin::OfPage(request.shownUrl);
  const bool lessonWindow = request.kind == RequestKind::kMainFrame && shown && pages_.IsAllowed(*shown);
  const bool scheme = IsCommandSchemeUrl(request.url);

  switch (request.hook) {
    case Hook::kSchemeCommand:
      return starter == Starter::kAllowedOrigin ? Refusal::kNone : Refusal::kSchemeOrigin;
    case Hook::kNavigation: {
      if (scheme) {
        if (!request.redirectTyped) return Refusal::kNone;
        return request.url == kStayUrl ? Refusal::kStay : Refusal::kSchemeRedirect;
      }
      if (!lessonWindow || starter == Starter::kProgram) return Refusal::kNone;
      const std::string page = RequestlessPage(request.url, pages_);
      if (page.empty()) return Refusal::kNone;
      return page == "about:" ? Refusal::kWindowAbout : Refusal::kWindowRequestless;
    }
    case Hook::kWindowRequest: {
      if (!lessonWindow || starter != Starter::kAnyoneElse) return Refusal::kNone;
      const std::optional<WebOrigin> target = WebOrigin::OfPage(request.url);
      return request.historyMove && target && pages_.IsAllowed(*target) ? Refusal::kNone : Refusal::kWindow;
    }
    case Hook::kRequest:
      break;
  }
  if (scheme) {
    if (!IsFrame(request.kind)) return Refusal::kSchemeResource;
    if (!request.redirectTyped) return Refusal::kNone;
    return request.url == kStayUrl ? Refusal::kStay : Refusal::kSchemeRedirect;
  }
  if (request.kind == RequestKind::kSubFrame && starter == Starter::kAnyoneElse) {
    const std::optional<WebOrigin> target = WebOrigin::OfPage(request.url);
    if (target && pages_.IsAllowed(*target)) return Refusal::kFrame;
  }
  if (IsLocalPortUrl(request.url, httpPort_, httpsPort_) && request.kind != RequestKind::kScript &&
      request.kind != RequestKind::kFetch) {
    return Refusal::kPortResource;
  }
  return Refusal::kNone;
}

std::string RequestRule::RefusalLine(Refusal refused, const BrowserRequest& request) const {
  switch (refused) {
    case Refusal::kNone:
    case Refusal::kStay:
      return {};
    case Refusal::kSchemeResource:
      return "Custom-scheme command refused: it was requested as a resource (an image, stylesheet, prefetch or "
             "preload), not by navigating a frame; send it with location.href = 'quillonap:...'.";
    case Refusal::kSchemeRedirect:
      return "Custom-scheme command refused: the browser typed its navigation a redirect, as it types a "
             "server's or service worker's redirect, location.replace(), every navigation of an iframe "
             "whose src was set after it was inserted, an about:blank iframe's contentWindow.location set "
             "later, and any navigation a document starts before its load event; send scheme commands "
             "after the load event with location.href, location.assign(), a link or a new iframe given "
             "its src before it is inserted, and commands needed before the load event to the HTTP "
             "ports.";
    case Refusal::kSchemeOrigin:
      return "Custom-scheme command refused: the page's origin is not allowed (" +
             (request.initiator.empty() ? std::string("none") : std::string(request.initiator)) +
             "); serve the lesson page and its frames from an origin of allowedOrigins.";
    case Refusal::kPortResource:
      return "Request to a local command port blocked: only a script (JSONP) or fetch/XMLHttpRequest may carry "
             "a command, not an image, font, stylesheet, media, beacon, prefetch or document; send commands "
             "with <script src> or fetch().";
    case Refusal::kWindow:
      return "Navigation of the lesson window refused: a document of another origin (" + Named(request.initiator) +
             ") tried to replace the lesson page; only the lesson page itself navigates its window (open other "
             "sites in a pop-up).";
    case Refusal::kWindowAbout:
      // Chromium commits about: pages before any hook could cancel them.
      return "Navigation of the lesson window refused: a document sent it to about:, which replaced the lesson "
             "page; the window goes back to the lesson page, which loads again; only pages of the allowed "
             "origins and their blob: pages replace it (open other pages in a pop-up).";
    case Refusal::kWindowRequestless:
      return "Navigation of the lesson window refused: a document started a navigation to " +
             RequestlessPage(request.url, pages_) +
             ", a page that would replace the lesson page; only pages of the allowed origins and their blob: "
             "pages replace it (open other pages in a pop-up).";
    case Refusal::kFrame:
      return "Navigation of a frame refused: a document of another origin (" + Named(request.initiator) +
             ") tried to load a page of " + WebOrigin::OfPage(request.url)->Text() +
             " in a frame; only a lesson page points its frames at the lesson's origins.";
  }
  return {};
}
