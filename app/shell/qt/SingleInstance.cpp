#include "app/shell/qt/SingleInstance.h"

#include <chrono>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "app/shell/core/HandOver.h"
#include "platform/base/Diagnostics.h"

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  server_.reset();
  lock_.Release();
}

SingleInstance::Role SingleInstance::Claim(const std::vector<std::string>& commandLine,
                                           const std::string& folder) {
  const std::string socketPath = folder + std::string(kHandOverSocketName);
  switch (lock_.Acquire(folder)) {
    case InstanceLock::Result::kAcquired:
      if (!Listen(socketPath)) {
        pemu::DiagError() << "Cannot listen on " << socketPath << ": second starts cannot hand over.\n";
      }
      return Role::kFirst;
    case InstanceLock::Result::kHeldElsewhere:
      break;
    case InstanceLock::Result::kFailed:
      return Role::kNoLock;
  }
  if (!IsDeepLinkStart(commandLine)) return Role::kRefused;
  const std::optional<std::string> message = EncodeHandOver(commandLine);
  return message && HandOver(*message, socketPath) ? Role::kHandedOver : Role::kRefused;
}

bool SingleInstance::HandOver(const std::string& message, const std::string& socketPath) {
  const QDeadlineTimer deadline{kHandOverTimeLimit};
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath));
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
  socket.write(message.data(), static_cast<qint64>(message.size()));
  while (socket.bytesToWrite() > 0) {
    if (deadline.hasExpired() || !socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
      return false;
    }
  }
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::Listen(const std::string& socketPath) {
  const QString path = QString::fromStdString(socketPath);
  QLocalServer::removeServer(path);  // left by an instance that was killed: the lock is ours now
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::Accept);
  return true;
}

void SingleInstance::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    auto decoder = std::make_shared<HandOverDecoder>();
    // A sender that goes quiet is dropped after the time limit.
    QTimer::singleShot(kHandOverTimeLimit, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, decoder] {
      switch (decoder->Feed(socket->readAll().toStdString())) {
        case HandOverDecoder::Status::kIncomplete:
          return;
        case HandOverDecoder::Status::kComplete:
          if (window_) {
            window_->showNormal();
            window_->raise();
            window_->activateWindow();
          }
          emit handedOver(decoder->arguments());
          break;
        case HandOverDecoder::Status::kInvalid:
          pemu::DiagError() << "A hand-over that is not one was dropped.\n";
          break;
      }
      socket->disconnectFromServer();
    });
  }
}
