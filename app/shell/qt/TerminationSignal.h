// SIGTERM, and SIGINT (Ctrl-C) unless it was ignored when the program
// started, as a request to end: the signal handler only writes a byte to a
// pipe, and a notifier on the main thread runs onTerminate whenever an event
// loop runs (also a box's), so the program shuts down in order, as through
// the window's close box. A signal that comes before Enable() is acted on
// once it is enabled.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

class TerminationSignal : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignal(std::function<void()> onTerminate, QObject* parent = nullptr);
  ~TerminationSignal() override;

  void Enable();

 private:
  std::function<void()> onTerminate_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool handlesInterrupt_ = false;
};
