// SIGTERM, and SIGINT (Ctrl-C) unless it was ignored when the program
// started, as a request to end. The signal handler only writes a byte to a
// pipe, and a thread of its own waits on that pipe, so a signal is taken
// however long the main thread is busy (a command waiting for a server, a
// box): the thread first runs the immediate step (closing the channels and
// stopping transfers, so that a running command returns at once), then posts
// onTerminate to the main thread, which runs it whenever an event loop runs
// (also a box's) and shuts down in order, as through the window's close box.
// A signal that comes before Enable() is acted on once it is enabled.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include <QObject>

class TerminationSignal : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignal(std::function<void()> onTerminate, QObject* parent = nullptr);
  ~TerminationSignal() override;  // the default actions again; the thread is joined

  void Enable();
  // What the signal's thread runs at each signal before it posts onTerminate;
  // it must be safe from any thread. Returns once a run of the step it
  // replaces has ended, so that what that step uses may go away afterwards.
  void SetImmediate(std::function<void()> immediate);

 private:
  void Watch();

  std::function<void()> onTerminate_;
  std::mutex immediateMutex_;
  std::function<void()> immediate_;
  std::thread watcher_;
  int stop_ = -1;  // eventfd that ends the watcher
  bool handlesInterrupt_ = false;
};
