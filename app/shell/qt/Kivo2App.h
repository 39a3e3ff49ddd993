// The program: start-up, the event loop and the ordered shut-down.
//
// Start-up: the custom scheme is registered, the browser's sandbox turned off
// and its switches set before the application object exists; the folders it
// cannot run without are checked (a box and exit status 1 when one is
// unusable); then the single instance is claimed (a second start hands over or is refused, and ends); the
// folders are made, the main frame with its view (local
// servers, certificate, start URL) made and shown, and the settings file and
// the ports written to the standard output; without a lesson page the window
// says why (a box and a local page); the engine's models are
// brought up to date and loaded, and only then the command gate opens. The
// browser's first page then loads and the deep-link session opens.
//
// Shut-down: closing the main frame (close box, SIGTERM or Ctrl-C, which
// first close every open box) stops the view's channels and deletes its pages
// and profile (WebView::ShutDown); the event loop ends and the
// single-instance lock goes last.
#pragma once

class Kivo2App {
 public:
  static int Run(int argc, char** argv);
};
