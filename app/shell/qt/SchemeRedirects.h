// Which command-scheme navigations came by a server redirect. Qt WebEngine
// reports two kinds of navigation as NavigationTypeRedirect to
// acceptNavigationRequest: a server's 3xx answer (a frame of another site can
// send one to "quillonap:", and the scheme's handler then sees the page that
// embeds the frame as initiator), and a script of the frame's own document
// that navigates while the document is still loading (a lesson page that
// sends a command at once). The request interceptor tells them apart: it sees
// the second as a redirect too, the first with the type of the navigation
// that was redirected. So:
//   acceptNavigationRequest, type Redirect  -> NoteRedirect(url)
//   interceptor, navigation type Redirect   -> NoteOwnScript(url)
//   scheme handler                          -> CameByServerRedirect(url): refuse
// A note the handler never takes (the navigation was cancelled first) stays
// until kMaxNotes newer ones push it out; until then it refuses one command of
// the same URL, never lets one through.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <QByteArray>

class SchemeRedirects {
 public:
  static constexpr std::size_t kMaxNotes = 1024;

  void NoteRedirect(const QByteArray& url);
  void NoteOwnScript(const QByteArray& url);
  // True (once per note) when url was noted as a redirect that no script of
  // the frame's own document made.
  bool CameByServerRedirect(const QByteArray& url);

 private:
  struct Note {
    QByteArray url;
    bool ownScript = false;
  };

  std::mutex mutex_;
  std::vector<Note> notes_;
};
