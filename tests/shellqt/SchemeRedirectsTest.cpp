// Which command-scheme navigations run a command, from what Qt reports of
// them: a scheme request runs only when no document or server of another
// origin took part in the navigation that brought it; a note never lets a
// command through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/qt/SchemeRedirects.h"

namespace {

const std::string kAlive = "quillonap:%3CFlashGame%20Action%3D'IS_ALIVE'%20%2F%3E";
const std::string kStop = "quillonap:%3CFlashGame%20Action%3D'STOPPLAY'%20%2F%3E";
const std::string kLesson = "https://lessons.example.org/VardaWeb/default_modern.aspx";
const std::string kLessonFrame = "https://lessons.example.org/return?next=x";
const std::string kEvil = "https://evil.example/redirect";

SchemeRedirects MakeRedirects() { return SchemeRedirects(OriginPolicy({"https://lessons.example.org"})); }

// What Qt reports, in order.
enum class Event {
  kClientRedirect,  // interceptor: a frame request typed Redirect (meta refresh, script while loading, ...)
  kFrameRequest,    // interceptor: a frame request of another type (a link, a server's 302 of one)
  kLoadStarted,     // the main frame begins a load
  kLoaded,          // the main frame finished loading url, no pop-up open
  kLoadedPopupOpen, // the same while a pop-up window exists
};
struct Step {
  Event event;
  std::string url;
};

void Replay(SchemeRedirects& redirects, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    switch (step.event) {
      case Event::kClientRedirect: redirects.NoteFrameRequest(step.url, true); break;
      case Event::kFrameRequest: redirects.NoteFrameRequest(step.url, false); break;
      case Event::kLoadStarted: redirects.NoteMainFrameLoadStarted(); break;
      case Event::kLoaded: redirects.NoteMainFrameLoaded(step.url, false); break;
      case Event::kLoadedPopupOpen: redirects.NoteMainFrameLoaded(step.url, true); break;
    }
  }
}

// How the scheme request itself is reported.
enum class Arrival {
  kRedirectBoth,          // Redirect to acceptNavigationRequest and to the interceptor: a
                          // script while its document loads, or a 302 after a client redirect
  kRedirectAcceptOnly,    // Redirect to acceptNavigationRequest, the original type to the
                          // interceptor: a server's 302 of a link or of a frame's own navigation
  kLink,                  // a command sent after load
};

bool Runs(SchemeRedirects& redirects, Arrival arrival) {
  if (arrival != Arrival::kLink) redirects.NoteRedirect(kAlive);
  if (arrival == Arrival::kRedirectBoth) redirects.NoteOwnScript(kAlive);
  return !redirects.CameByServerRedirect(kAlive);
}

TEST(SchemeRedirectsTest, ACommandRunsOnlyWhenNoOtherSiteTookPartInItsNavigation) {
  const struct {
    const char* name;
    std::vector<Step> before;
    Arrival arrival;
    bool runs;
  } cases[] = {
      {"the page's command sent at once while it loads", {}, Arrival::kRedirectBoth, true},
      {"the page's command sent after load", {}, Arrival::kLink, true},
      {"another site's 302 (a frame of it, or a link through it)", {{Event::kFrameRequest, kEvil}},
       Arrival::kRedirectAcceptOnly, false},
      {"a lesson frame's client redirect to another site that answers 302",
       {{Event::kClientRedirect, kEvil}}, Arrival::kRedirectBoth, false},
      {"the same, the 302 held back past other loads of frames",
       {{Event::kClientRedirect, kEvil}, {Event::kClientRedirect, kLessonFrame}, {Event::kFrameRequest, kLesson}},
       Arrival::kRedirectBoth, false},
      {"a client redirect to the lesson origin that a server sends on to another site",
       {{Event::kClientRedirect, kLessonFrame}, {Event::kClientRedirect, kEvil}}, Arrival::kRedirectBoth, false},
      {"a client redirect within the lesson origin", {{Event::kClientRedirect, kLessonFrame}},
       Arrival::kRedirectBoth, true},
      {"a frame of another site opened by a link, then the page's own command at once",
       {{Event::kFrameRequest, kEvil}}, Arrival::kRedirectBoth, true},
      {"after a client redirect through another site, a command sent after load",
       {{Event::kClientRedirect, kEvil}}, Arrival::kLink, true},
      {"the main frame loaded the lesson page since",
       {{Event::kClientRedirect, kEvil}, {Event::kLoadStarted, ""}, {Event::kLoaded, kLesson}},
       Arrival::kRedirectBoth, true},
      {"the main frame's load under way when the client redirect came ended since",
       {{Event::kLoadStarted, ""}, {Event::kClientRedirect, kEvil}, {Event::kLoaded, kLesson}},
       Arrival::kRedirectBoth, false},
      {"the main frame loaded the lesson page while a pop-up was open",
       {{Event::kClientRedirect, kEvil}, {Event::kLoadStarted, ""}, {Event::kLoadedPopupOpen, kLesson}},
       Arrival::kRedirectBoth, false},
      {"the main frame loaded another site's page",
       {{Event::kClientRedirect, kEvil}, {Event::kLoadStarted, ""}, {Event::kLoaded, kEvil}},
       Arrival::kRedirectBoth, false},
      {"another client redirect through another site after the main frame's load began",
       {{Event::kClientRedirect, kEvil}, {Event::kLoadStarted, ""}, {Event::kClientRedirect, kEvil},
        {Event::kLoaded, kLesson}},
       Arrival::kRedirectBoth, false},
  };
  for (const auto& c : cases) {
    SchemeRedirects redirects = MakeRedirects();
    Replay(redirects, c.before);
    EXPECT_EQ(Runs(redirects, c.arrival), c.runs) << c.name;
  }
}

TEST(SchemeRedirectsTest, EachNoteDecidesOneCommandOfItsUrl) {
  SchemeRedirects redirects = MakeRedirects();
  redirects.NoteRedirect(kAlive);                         // a server's 302
  EXPECT_FALSE(redirects.CameByServerRedirect(kStop));
  EXPECT_TRUE(redirects.CameByServerRedirect(kAlive));
  EXPECT_FALSE(redirects.CameByServerRedirect(kAlive));   // taken

  // Two of the same URL, in the order they came: the script's mark goes to
  // one of them only.
  redirects.NoteRedirect(kAlive);
  redirects.NoteRedirect(kAlive);
  redirects.NoteOwnScript(kAlive);
  EXPECT_FALSE(redirects.CameByServerRedirect(kAlive));
  EXPECT_TRUE(redirects.CameByServerRedirect(kAlive));

  redirects.NoteOwnScript(kStop);  // nothing noted: nothing to mark
  redirects.NoteRedirect(kStop);
  EXPECT_TRUE(redirects.CameByServerRedirect(kStop));
}

TEST(SchemeRedirectsTest, NotesNeverTakenArePushedOutByNewerOnes) {
  SchemeRedirects redirects = MakeRedirects();
  redirects.NoteRedirect(kStop);  // cancelled before the handler saw it
  for (std::size_t i = 0; i + 1 < SchemeRedirects::kMaxNotes; ++i) redirects.NoteRedirect(kAlive);
  redirects.NoteRedirect(kAlive);
  EXPECT_FALSE(redirects.CameByServerRedirect(kStop));
  EXPECT_TRUE(redirects.CameByServerRedirect(kAlive));
}

}  // namespace
