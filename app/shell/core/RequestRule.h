// Which requests of the embedded browser may reach the command channels, and
// which navigations may replace what a window shows: the rule, told once.
//
// Each browser hook only gathers what it knows of a request (BrowserRequest);
// RequestRule::Judge decides, on that request alone: Qt WebEngine 6.4 names no
// frame, and a rule that remembered earlier requests could be reopened by
// another site or lock the lesson page out. A window keeps two facts of its
// own, which the hooks hand over: its mark on the navigations it started
// itself, and the page it is judged as showing.
//
// Who started it:
//   the program   a main-frame navigation its window marked as its own (a
//                 load, a reload, the tool bar, the deep link, the error and
//                 notice pages, the return from a refused about: page) and
//                 the legs a server's redirects add to it before it
//                 commits;
//   an allowed    the browser names an origin of allowedOrigins as the
//   origin        initiator;
//   anyone else   another origin, and a document of an opaque origin (a
//                 data: frame, a frame sandboxed without allow-same-origin,
//                 a page served with Content-Security-Policy: sandbox), for
//                 which the browser names no initiator, as for the program.
// Where:
//   the lesson window  a window judged as showing a page of an allowed origin
//                      (a blob: or filesystem: page by the origin inside its
//                      URL): the last page that loaded in it or failed to,
//                      never a refused about: page nor the program's own
//                      data: pages;
//   another window     any other window, a new one included;
//   a sub-frame.
// What:
//   a scheme command   a "quillonap:<command>" request;
//   a port request     http(s) or ws(s) to HPort or HSPort at a host that
//                      reaches this machine;
//   a document         any other navigation.
//
// | what | where | the program | an allowed origin | anyone else |
// |---|---|---|---|---|
// | scheme command, as a frame navigation | any | runs | runs, unless typed Redirect (kSchemeRedirect) | refused by the handler (kSchemeOrigin) |
// | scheme command, as a resource (image, stylesheet, prefetch...) | any | refused (kSchemeResource) | the same | the same |
// | port request by a script (JSONP) or fetch/XHR | any | served by the channel policy (ChannelPolicy.h); an allowed origin's scripts carry the page secret | the same | the same |
// | port request of any other kind (image, font, document...) | any | refused (kPortResource) | the same | the same |
// | document with a request (http, https) | lesson window | loads | loads | refused, the page stays (kWindow) |
// | a move in the window's history to a page of an allowed origin | lesson window | loads | loads | loads |
// | document without a request: about: | lesson window | loads | refused and undone (kWindowAbout) | the same |
// | document without a request: data:, or blob:/filesystem: of an origin not allowed | lesson window | loads | refused, the page stays (kWindowRequestless) | the same |
// | document | another window | loads | loads | loads |
// | document of an allowed origin | sub-frame | - | loads | refused (kFrame) |
// | document of another origin | sub-frame | - | loads | loads |
//
// Documents without a request reach no request interceptor and
// acceptNavigationRequest names no initiator, so there the rule knows only
// the program from the rest. A move in history names the initiator of the
// entry's first load, none for an entry the program loaded: it only brings
// back a page the window showed, so one to an allowed origin loads, whoever
// asked. About: pages reach not even that hook: they
// are judged when their load starts and, once committed, the window returns
// to the page they replaced. Qt types as a redirect a server's or a service
// worker's redirect and also location.replace(), every navigation of an
// iframe whose src is set after insertion, an about:blank iframe's location
// set later, and any navigation a document starts before its load event; no
// request tells them apart, so the page sends its scheme commands after its
// load event. A stylesheet of another site that the page links asks for its
// fonts and images in the page's name, with the page's Origin: hence no
// resource but a script or fetch ever reaches the ports. Three roads stay
// open, as no request names who redirected or which window a page is in: a
// frame the lesson page points at another site, which redirects it to a
// lesson page; a window showing another site (a pop-up, or the lesson window
// the lesson page sent there) returning to a lesson page; a new window that
// another site's frame opens on a lesson page.
//
// Each refusal has one line for the error stream, naming its cause and what
// a page author does instead.
#pragma once

#include <optional>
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

// The hook that tells of a request, and so what it knows.
enum class Hook {
  kRequest,        // the profile's request interceptor: every request of every page and worker
  kWindowRequest,  // a window's request interceptor: its main-frame requests, the window known
  kNavigation,     // acceptNavigationRequest or an about: load's start: no initiator
  kSchemeCommand,  // the scheme's handler: a command the interceptors let through
};

struct BrowserRequest {
  std::string_view url = {};
  // The origin the browser names as the initiator; empty for the program's
  // own loads and for a document of an opaque origin alike.
  std::string_view initiator = {};
  RequestKind kind = RequestKind::kOther;
  bool redirectTyped = false;  // the browser typed its navigation Redirect
  bool programsOwn = false;    // a main-frame leg of a navigation the window marked as its own
  bool historyMove = false;    // the browser typed its navigation BackForward
  std::string_view shownUrl = {};  // the page the window is judged as showing; empty: none
  Hook hook = Hook::kRequest;
};

// The rows of the table that refuse, one line each.
enum class Refusal {
  kNone,
  kStay,                // the window rule's own kStayUrl: cancelled without a line
  kSchemeResource,
  kSchemeRedirect,
  kSchemeOrigin,
  kPortResource,
  kWindow,
  kWindowAbout,
  kWindowRequestless,
  kFrame,
};

struct RequestVerdict {
  bool block = false;
  bool vouch = false;     // add the page secret (a script of an allowed page to a port)
  Refusal refused = Refusal::kNone;
  std::string refusal;    // the error-stream line of a refusal; empty: none
};

// True when url is an http, https, ws or wss URL whose host reaches this
// machine (pemu::ReachesThisMachine) and whose port is httpPort or httpsPort
// (when positive).
bool IsLocalPortUrl(std::string_view url, int httpPort, int httpsPort);

class RequestRule {
 public:
  RequestRule(OriginPolicy pages, int httpPort, int httpsPort);

  RequestVerdict Judge(const BrowserRequest& request) const;

  const OriginPolicy& Pages() const { return pages_; }

 private:
  Refusal Decide(const BrowserRequest& request) const;
  std::string RefusalLine(Refusal refused, const BrowserRequest& request) const;

  OriginPolicy pages_;
  int httpPort_;
  int httpsPort_;
};

// Writes the verdict's refusal line, if it has one, on the error stream.
void ReportRefusal(const RequestVerdict& verdict);

// True for a "quillonap:" URL (the scheme in any letter case).
bool IsCommandSchemeUrl(std::string_view url);
