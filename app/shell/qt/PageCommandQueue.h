// The custom scheme's commands on the main thread: they wait in arrival
// order and run one at a time through the scheme's handler, never nested
// (a box a command shows runs an event loop, and the commands that arrive
// meanwhile wait for it), and only once start-up has opened the command gate.
// Each reply goes to KivoProtocolRtn in the main page's main frame, whichever
// frame or pop-up sent the command. Once shut-down has closed the channels
// (ShellServices::Close) nothing more runs. A reply with a delay is held on the main
// thread, polled every 50 ms, and dropped when a stop command came after its
// command (DelayedReply.h) or when there is no main page any more.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "app/shell/core/DelayedReply.h"

class QWebEnginePage;
class ShellServices;

class PageCommandQueue : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxWaiting = 64;

  PageCommandQueue(ShellServices* services, std::function<QWebEnginePage*()> mainPage,
                   QObject* parent = nullptr);

  // The command text after the scheme's prefix, as the browser gave it.
  void Enqueue(QByteArray command);
  // Runs what waits (also after the gate has opened).
  void Drain();
  // True while a command runs.
  bool Busy() const { return running_; }
  // Shut-down: drops waiting commands and held replies; nothing runs after it.
  void Stop();

 signals:
  // A command finished and nothing more waits to run.
  void idle();

 private:
  struct Held {
    DelayedReply reply;
    std::string script;
  };

  void Run(const QByteArray& command);
  void Deliver(const std::string& script);
  void PollHeld();

  ShellServices* services_;
  std::function<QWebEnginePage*()> mainPage_;
  std::deque<QByteArray> waiting_;
  std::vector<Held> held_;
  QTimer poll_;
  bool running_ = false;
  bool stopped_ = false;
};
