// One running instance per user. The first start holds the lock
// (InstanceLock.h) and listens on a user-only local socket beside it; a
// second start with a deep link ("myapp://") hands its command line over
// (HandOver.h), within a time limit, and ends; any other second start, or one
// that finds no listener, is refused. The running instance reads a hand-over
// within kHandOverTimeLimit, acts on nothing in it and raises its window.
//
//   SingleInstance instance;
//   switch (instance.Claim(commandLine)) { case Role::kFirst: ... }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/shell/core/InstanceLock.h"

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    kFirst,       // this process is the running instance
    kHandedOver,  // the command line went to the running instance
    kRefused,     // another instance runs: tell the user
    kNoLock,      // no lock could be had (no usable runtime folder): tell the user
  };

  SingleInstance();
  ~SingleInstance() override;  // stops listening, then releases the lock

  // folder: where the lock and the socket live (the runtime folder).
  Role Claim(const std::vector<std::string>& commandLine, const std::string& folder);

  // The window a hand-over raises.
  void SetWindow(QWidget* window) { window_ = window; }

 signals:
  // A hand-over was read (for tests and diagnostics).
  void handedOver(const std::vector<std::string>& commandLine);

 private:
  static bool HandOver(const std::string& message, const std::string& socketPath);
  bool Listen(const std::string& socketPath);
  void Accept();

  std::unique_ptr<QLocalServer> server_;
  QPointer<QWidget> window_;
  InstanceLock lock_;  // last member: released after the listener has gone
};
