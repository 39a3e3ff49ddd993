// SIGTERM, and SIGINT (Ctrl-C) unless it was ignored when the program
// started, as a request to end. The signal handler only writes a byte to a
// pipe, and a thread of its own waits on that pipe, so a signal is taken
// however long the main thread is busy (a command waiting for a server, a
// box): the thread first runs the immediate step (closing the channels and
// stopping transfers, so that a running command returns at once), then posts
// onTerminate to the main thread, which runs it whenever an event loop runs
// (also a box's) and shuts down in order, as through the window's close box.
// A signal that comes before Enable() is acted on once it is enabled; one that
// comes before SetImmediate() runs the immediate step as it is set.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <QObject>

class TerminationSignal : public QObject {
  Q_OBJECT

 public:
  // Takes SIGTERM (and SIGINT) from here on, keeping each signal until a
  // TerminationSignal is enabled. The program calls it first thing, since a
  // signal before it ends the process by the default action.
  static void CatchSignals();

  explicit TerminationSignal(std::function<void()> onTerminate, QObject* parent = nullptr);
  ~TerminationSignal() override;  // joins the thread; later signals are still taken, and dropped

  void Enable();
  // What the signal's thread runs at each signal before it posts onTerminate;
  // it must be safe from any thread. When a signal came already, it runs at
  // once on the calling thread. Returns once a run of the step it replaces
  // has ended, so that what that step uses may go away afterwards.
  void SetImmediate(std::function<void()> immediate);
  // A signal has come (before onTerminate may have run): start-up stops
  // building what shut-down would only take apart.
  bool Received() const { return received_.load(); }

 private:
  void Watch();

  std::function<void()> onTerminate_;
  std::mutex immediateMutex_;
  std::function<void()> immediate_;
  std::atomic<bool> received_{false};  // written under immediateMutex_
  std::thread watcher_;
  int stop_ = -1;  // eventfd that ends the watcher
};
