// The program: start-up, the event loop and the ordered shut-down.
//
// Start-up: the custom scheme is registered, the browser's sandbox turned off
// and its switches set before the application object exists; SIGTERM and
// Ctrl-C are taken from then on. The folders the program cannot run without
// are checked first (an unusable one: its box alone, exit status 1); then the
// single instance is claimed (a second start hands over or is refused, and
// ends); the main frame with its view (local servers, certificate, start URL)
// is made and shown, and the settings file and the ports are written to the
// standard output; without a lesson page the window says why (a box and a
// local page). The engine's models are brought up to date and loaded, and
// only then the command gate opens. The browser's first page then loads and
// the deep-link session opens.
//
// Shut-down: SIGTERM and Ctrl-C first close the channels from the signal's
// own thread (no command runs any more, transfers in flight stop, so a
// command running on the main thread returns at once), then, on the main
// thread, close every open box, then the main frame once the boxes' event
// loops have returned (a page's own box runs inside the browser's call);
// closing the frame (also by its close box) stops the view's channels and
// deletes its pages and profile (WebView::ShutDown), and ends the event loop
// whatever else is still open; the single-instance lock goes last.
#pragma once

class Kivo2App {
 public:
  static int Run(int argc, char** argv);
};
