// Which command-scheme navigations may run a command: only those that no
// document or server of another origin took part in. What Qt WebEngine
// reports:
//   - acceptNavigationRequest types a navigation to the scheme Redirect both
//     when a server's 3xx answer brought it and when a script of the frame's
//     own document navigated while the document loads (a lesson page that
//     sends a command at once);
//   - the request interceptor types the second Redirect too, the first with
//     the type of the navigation that was redirected: Link or Other, but
//     Redirect when that navigation was itself a client redirect (a meta
//     refresh, a Refresh header, a script navigating while its document
//     loads) to another site that answers 302 to the scheme;
//   - before such a scheme request the interceptor sees that client
//     redirect: a main- or sub-frame request to the other site, typed
//     Redirect. It names no frame, and the other site may hold its 302 back
//     as long as it likes.
// So once a client redirect to an origin that is not allowed has been seen,
// no scheme request counts as the page's own until the main frame has
// started and finished loading an allowed page with no pop-up open (the new
// document's load ends every frame of the old one; a pop-up outlives it).
// Meanwhile the page's commands sent at once while a document loads are
// refused; commands sent after load are not concerned.
//
//   acceptNavigationRequest, scheme URL, type Redirect -> NoteRedirect(url)
//   interceptor, main- or sub-frame request            -> NoteFrameRequest(url, clientRedirect)
//   interceptor, scheme URL, type Redirect             -> NoteOwnScript(url)
//   main page's loading                                -> NoteMainFrameLoadStarted(),
//                                                         NoteMainFrameLoaded(url, popupsOpen)
//   scheme handler                                     -> CameByServerRedirect(url): refuse
// A note the handler never takes (the navigation was cancelled first) stays
// until kMaxNotes newer ones push it out; until then it refuses one command of
// the same URL, never lets one through.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/core/ChannelPolicy.h"

class SchemeRedirects {
 public:
  static constexpr std::size_t kMaxNotes = 1024;

  // pages: the lesson pages' origins.
  explicit SchemeRedirects(OriginPolicy pages);

  void NoteRedirect(const std::string& url);
  void NoteOwnScript(const std::string& url);
  // A frame's navigation request (each hop of it); clientRedirect: typed
  // Redirect by the interceptor.
  void NoteFrameRequest(std::string_view url, bool clientRedirect);
  void NoteMainFrameLoadStarted();
  // The main frame finished loading url; popupsOpen: a pop-up window exists.
  void NoteMainFrameLoaded(std::string_view url, bool popupsOpen);

  // True (once per note) when url was noted as a redirect that is not the
  // frame's own script.
  bool CameByServerRedirect(const std::string& url);

 private:
  struct Note {
    std::string url;
    bool ownScript = false;
  };

  const OriginPolicy pages_;
  std::mutex mutex_;
  std::vector<Note> notes_;
  bool throughOtherSite_ = false;  // a client redirect to another origin was seen
  bool loadStartedSince_ = false;  // the main frame began a load after it
};
