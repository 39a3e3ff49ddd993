// The safety rules of the local command channels. Any web page the user opens
// can send requests to the program's loopback servers, so a request is obeyed
// only when
//   - its Host header names the loopback server itself (localhost, 127.0.0.1
//     or [::1] with the server's port), which defeats DNS rebinding;
//   - it is a script or fetch/XHR: a request that says what it is for
//     (Sec-Fetch-Dest) must be for a script or "empty" (fetch, XHR), so an
//     image, font, stylesheet, medium or document another site puts on the
//     page never runs a command;
//   - it comes from an allowed page, one of:
//       * it carries this run's page secret (kPageSecretHeader), which the
//         program's own browser adds to the scripts, and only the scripts,
//         that an allowed page itself requests from the local servers (the
//         JSONP road: from an https page such a request has neither Origin
//         nor Referer); the browser never sends it on a request that
//         followed a redirect. An image's initiator is the page even when
//         another site's stylesheet asked for it, so images, stylesheets,
//         fonts and media are never vouched for;
//       * its Origin is allowed and it is not a navigation (Sec-Fetch-Mode
//         "navigate": a frame or a redirect of any origin can navigate, and
//         keeps the page as its initiator) (fetch and XHR);
//       * it has neither Origin nor Sec-Fetch-Site, so no browser sent it (a
//         local tool), and no Referer of another origin.
//     The Referer alone never vouches: a redirected frame keeps the page's.
//     No browser sends one of these fields twice; a request that does is
//     refused rather than judged by either copy.
// (A GET's reply-function name, which is echoed into the answer, must also be
// plain: IsPlainCallbackName in HttpCommand.h.)
//
// The allowed origins are the settings' allowedOrigins list, or, when that is
// empty, the origin of the lessonServer setting and the secureOrigins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/core/WebOrigin.h"
#include "platform/http/Origin.h"

inline constexpr std::string_view kAllowedOriginsKey = "allowedOrigins";
// Plain-http lesson origins: allowed by default, and secure contexts in the
// program's browser (BrowserSwitches.h).
inline constexpr std::string_view kSecureOriginsKey = "secureOrigins";
inline constexpr char kPageSecretHeader[] = "X-Pemu-Page-Secret";

// The origins compared here are those of pemu::OriginOf.
using pemu::OriginOf;

// The allowed origins of the settings, normalised by OriginOf.
std::vector<std::string> AllowedOriginsFromSettings();

class OriginPolicy {
 public:
  // Entries that are not origins are dropped.
  explicit OriginPolicy(const std::vector<std::string>& allowed);

  // origin: the text of an origin, or of a URL (its origin is judged).
  bool IsAllowed(std::string_view origin) const;
  bool IsAllowed(const WebOrigin& origin) const;

  // What a request says of where it comes from (nullopt: header absent).
  struct Source {
    std::optional<std::string_view> origin = std::nullopt;        // Origin
    std::optional<std::string_view> referer = std::nullopt;       // Referer
    std::optional<std::string_view> secFetchSite = std::nullopt;  // Sec-Fetch-Site
    std::optional<std::string_view> secFetchMode = std::nullopt;  // Sec-Fetch-Mode
    std::optional<std::string_view> secFetchDest = std::nullopt;  // Sec-Fetch-Dest
    std::optional<std::string_view> pageSecret = std::nullopt;    // kPageSecretHeader
    bool repeated = false;  // one of these fields came more than once
  };
  struct Decision {
    bool allowed = false;
    std::string allowOrigin;  // the Origin header to echo; empty: none
  };
  // pageSecret: this run's secret; empty: no request is vouched for by one.
  Decision Check(const Source& source, std::string_view pageSecret) const;

  // True when the program's browser should add the page secret to a request:
  // a script (never an image, stylesheet, font or media, which a stylesheet
  // of another site can ask for in the page's name; never fetch or XHR,
  // which carry their Origin) for http://<loopback>:httpPort or
  // https://<loopback>:httpsPort, made by a document of an allowed origin.
  bool VouchesFor(std::string_view requestUrl, std::string_view initiator, bool script, int httpPort,
                  int httpsPort) const;

  // A CORS preflight (OPTIONS) that the page's own requests need: a script
  // in CORS mode (<script crossorigin>, a module) carries the page secret,
  // which is not a safelisted header. Allowed when the Origin is allowed and
  // spelled as a browser sends it (a serialized origin: lower case, no
  // default port, no path), given once, the method asked for is GET or POST
  // and no header but the page secret is asked for (requestHeaders:
  // Access-Control-Request-Headers, nullopt when absent). The answer echoes
  // the Origin; it runs no command.
  bool AllowsPreflight(const Source& source, std::optional<std::string_view> requestMethod,
                       std::optional<std::string_view> requestHeaders) const;

 private:
  std::vector<std::string> allowed_;
};

// A new random page secret: 32 hexadecimal digits from the system's random
// source; empty (and a diagnostic) when it has none, so that no request is
// vouched for by a secret.
std::string NewPageSecret();
