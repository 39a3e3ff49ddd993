// Which requests of the embedded browser may reach the command channels,
// judged on each request alone, from what the browser tells of it. No rule
// here keeps state: Qt WebEngine names no frame, and every rule that
// remembered earlier requests could be reopened by another site or lock the
// lesson page out.
//
// Custom scheme ("quillonap:<command>"): the page's transport is a
// navigation of one of its frames. A scheme request runs its command only
// when it is a main- or sub-frame navigation, its initiator is an allowed
// origin, and neither the request interceptor nor acceptNavigationRequest
// types it a redirect. Qt types as a redirect a server's or a service
// worker's redirect and also location.replace(), every navigation of an
// iframe whose src is set after insertion, an about:blank iframe's location
// set later, and any navigation a document starts before its load event; no
// request tells them apart, so the page sends its scheme commands after its
// load event by location.href or assign(), a link or a new iframe with its
// src, and the refusal line says so. An image, stylesheet, prefetch or preload of the
// scheme never runs one, whoever asked for it.
//
// Local ports (HPort, HSPort, at any loopback host): a command runs only
// from a request the page's scripts make, a script (JSONP) or fetch/XHR. An
// image, font, stylesheet, mask, media, prefetch, ping, report or document
// request is blocked in the browser: a stylesheet of another site that the
// page links asks for its fonts and images in the page's name, with the
// page's Origin.
//
// The lesson window: while it shows a page of an allowed origin, a document
// of another origin (a frame of another site inside the lesson page) may not
// navigate it; the program's own loads (no initiator) and the page's own
// navigations are not concerned. Navigations that make no network request
// (about:, data:, blob:, filesystem:) never reach the interceptors, and
// acceptNavigationRequest names no initiator: there, while the window shows
// an allowed origin, a navigation a document starts to a page that names no
// allowed origin is refused, whoever started it; reloads, moves in history
// and the program's own loads are not concerned.
//
// Frames: a sub-frame navigation to an allowed origin that a document of
// another origin starts is refused, so that another site's frame cannot host
// a lesson page whose commands would then run.
//
// Each refusal comes with one line for the error stream naming its cause and
// what a page author does instead.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/core/ChannelPolicy.h"

inline constexpr std::string_view kCommandScheme = "quillonap";

// Where the window rule sends a main-frame navigation it refuses: the
// command scheme with no command, a redirect that acceptNavigationRequest
// cancels without a line. The navigation then ends as aborted and the window
// keeps its page; a blocked one would put an error page in its place.
inline constexpr std::string_view kStayUrl = "quillonap:";

// What a request is, as far as the rules care.
enum class RequestKind {
  kMainFrame,  // a navigation of a window's main frame
  kSubFrame,   // a navigation of a frame
  kScript,     // a script element's source, a module, a preload as script
  kFetch,      // fetch or XMLHttpRequest
  kOther,      // image, font, stylesheet, media, prefetch, ping, report, worker...
};

struct BrowserRequest {
  std::string_view url;
  // Origin of the document that caused it. Empty both for the program's own
  // loads and for a document of an opaque origin (data:, sandboxed): the
  // window's mark (programsOwn) alone tells them apart.
  std::string_view initiator;
  RequestKind kind = RequestKind::kOther;
  bool redirectTyped = false;  // the interceptor's navigation type is Redirect
  bool programsOwn = false;    // a main-frame leg of a navigation the window itself started
};

// A main-frame navigation as acceptNavigationRequest tells it.
struct WindowNavigation {
  std::string_view shownUrl;  // what the window is judged as showing; empty: nothing yet
  std::string_view url;       // where it goes
  bool byDocument = false;    // not a navigation the window itself started
};

struct RequestVerdict {
  bool block = false;
  bool vouch = false;     // add the page secret (a script of an allowed page to a port)
  std::string refusal;    // the error-stream line of a refusal (block or not run); empty: none
};

// The origin the rules give a URL: OriginOf, and for a blob: or filesystem:
// URL the origin of the URL inside it.
std::optional<std::string> PageOriginOf(std::string_view url);

// True when url is an http, https, ws or wss URL whose host reaches this
// machine (pemu::ReachesThisMachine) and whose port is httpPort or httpsPort
// (when positive).
bool IsLocalPortUrl(std::string_view url, int httpPort, int httpsPort);

class RequestRule {
 public:
  RequestRule(OriginPolicy pages, int httpPort, int httpsPort);

  // The profile's request interceptor: every request of every page.
  RequestVerdict Judge(const BrowserRequest& request) const;

  // acceptNavigationRequest: refuses a scheme navigation typed Redirect,
  // with its line (kStayUrl without one). Navigations to other schemes are
  // not judged.
  static RequestVerdict JudgeNavigation(std::string_view url, bool redirectTyped);

  // The scheme's handler: the initiator of a navigation the interceptor let
  // through.
  RequestVerdict JudgeSchemeInitiator(std::string_view initiator) const;

  // A window's request interceptor: a main-frame navigation of a window that
  // shows shownUrl.
  RequestVerdict JudgeWindowNavigation(std::string_view shownUrl, const BrowserRequest& request) const;

  // acceptNavigationRequest of a window: refuses a navigation a document
  // starts to about:, data:, or a blob: or filesystem: URL of an origin that
  // is not allowed while the window shows an allowed origin.
  RequestVerdict JudgeRequestlessNavigation(const WindowNavigation& navigation) const;

  // The profile's interceptor: a sub-frame navigation to an allowed origin
  // that a document of another origin starts is refused.
  RequestVerdict JudgeFrameNavigation(const BrowserRequest& request) const;

  const OriginPolicy& Pages() const { return pages_; }

 private:
  OriginPolicy pages_;
  int httpPort_;
  int httpsPort_;
};

// Writes the verdict's refusal line, if it has one, on the error stream.
void ReportRefusal(const RequestVerdict& verdict);

// True for a "quillonap:" URL (the scheme in any letter case).
bool IsCommandSchemeUrl(std::string_view url);
