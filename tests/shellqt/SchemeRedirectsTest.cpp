// The notes that tell the command scheme's handler which navigations came by
// a server's redirect: each note refuses one command of its URL unless the
// frame's own script made the navigation; a note never lets a command through.
#include <gtest/gtest.h>

#include "app/shell/qt/SchemeRedirects.h"

namespace {

const QByteArray kAlive = "quillonap:%3CFlashGame%20Action%3D'IS_ALIVE'%20%2F%3E";
const QByteArray kStop = "quillonap:%3CFlashGame%20Action%3D'STOPPLAY'%20%2F%3E";

TEST(SchemeRedirectsTest, EachNoteDecidesOneCommandOfItsUrl) {
  SchemeRedirects redirects;
  EXPECT_FALSE(redirects.CameByServerRedirect(kAlive));  // a plain navigation

  redirects.NoteRedirect(kAlive);                         // a server's 302
  EXPECT_FALSE(redirects.CameByServerRedirect(kStop));
  EXPECT_TRUE(redirects.CameByServerRedirect(kAlive));
  EXPECT_FALSE(redirects.CameByServerRedirect(kAlive));   // taken

  redirects.NoteRedirect(kAlive);                         // the frame's own script, while loading
  redirects.NoteOwnScript(kAlive);
  EXPECT_FALSE(redirects.CameByServerRedirect(kAlive));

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
  SchemeRedirects redirects;
  redirects.NoteRedirect(kStop);  // cancelled before the handler saw it
  for (std::size_t i = 0; i + 1 < SchemeRedirects::kMaxNotes; ++i) redirects.NoteRedirect(kAlive);
  redirects.NoteRedirect(kAlive);
  EXPECT_FALSE(redirects.CameByServerRedirect(kStop));
  EXPECT_TRUE(redirects.CameByServerRedirect(kAlive));
}

}  // namespace
