// SIGTERM as a close of the main window: the signal handler only writes a
// byte to a pipe, and a notifier on the main thread runs the close, so the
// window shuts down in order, as through its close box. A signal that comes
// before Enable() is acted on once it is enabled (after start-up).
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
};
