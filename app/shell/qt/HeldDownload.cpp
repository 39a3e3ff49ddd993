#include "app/shell/qt/HeldDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineDownloadRequest>

#include "app/shell/qt/QtNotifier.h"
#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "platform/notifier/Notifier.h"

namespace {

// The held file's name in its private folder: fixed, whatever the page
// suggested.
constexpr char kHeldName[] = "download";

// Copies the file at from over to through a temporary beside to, so that to
// is never left with a part of it.
bool CopyOver(const std::string& from, const std::string& to, std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info = {};
  if (in < 0 || ::fstat(in, &info) != 0) {
    *error = std::strerror(errno);
    if (in >= 0) ::close(in);
    return false;
  }
  pemu::AtomicFile file;
  bool ok = file.Open(to, info.st_mode & 07777);
  char buffer[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ::close(in);
      return false;  // the temporary goes with file
    }
    ok = file.Write(buffer, static_cast<std::size_t>(n));
  }
  ::close(in);
  if (ok && file.Commit()) return true;
  *error = file.error();
  return false;
}

// Moves the file at from over to: renamed on one file system, copied across.
bool PlaceFile(const std::string& from, const std::string& to, std::string* error) {
  std::error_code code;
  std::filesystem::rename(from, to, code);
  if (!code) return true;
  if (code != std::errc::cross_device_link) {
    *error = code.message();
    return false;
  }
  return CopyOver(from, to, error);
}

// A box from the event loop, not from inside the browser's call that
// reported the download's end.
void SayNotSaved(const QString& target, const std::string& reason) {
  const std::string text = "The download could not be saved as \"" + target.toStdString() + "\" (" + reason + ").";
  pemu::DiagError() << text << "\n";
  QMetaObject::invokeMethod(
      qApp, [text] { pemu::ShowMessageBox({.text = text, .icon = pemu::BoxIcon::kWarning}); },
      Qt::QueuedConnection);
}

}  // namespace

void HeldDownload::Hold(QWebEngineDownloadRequest* download, QWidget* dialogParent, QObject* owner) {
  // Without a download folder the dialog would start in the working folder.
  QDir where(download->downloadDirectory());
  if (!where.exists()) where = QDir::home();
  const QString name = download->downloadFileName();
  const QString suggested = where.filePath(name);
  auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/Pemu10-download-XXXXXX"));
  if (!folder->isValid()) {
    pemu::DiagError() << "The download \"" << name.toStdString()
                      << "\" cannot be held while the learner names its file: "
                      << folder->errorString().toStdString() << "\n";
    return;
  }
  download->setDownloadDirectory(folder->path());
  download->setDownloadFileName(QString::fromLatin1(kHeldName));
  download->accept();
  auto* held = new HeldDownload(download, name, std::move(folder), owner);
  pemu::QtNotifier::ChooseSaveFile(dialogParent, QStringLiteral("Save the download as"), suggested, held,
                                   [held](std::optional<QString> target) { held->Answered(std::move(target)); });
}

HeldDownload::HeldDownload(QWebEngineDownloadRequest* download, const QString& name,
                           std::unique_ptr<QTemporaryDir> folder, QObject* owner)
    : QObject(owner), download_(download), name_(name), folder_(std::move(folder)) {
  connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, &HeldDownload::Finished);
}

HeldDownload::~HeldDownload() = default;

void HeldDownload::Answered(std::optional<QString> target) {
  answered_ = true;
  target_ = std::move(target);
  if (!target_ || !download_) {
    if (download_ && !download_->isFinished()) download_->cancel();
    deleteLater();
    return;
  }
  if (download_->isFinished()) Place();
}

void HeldDownload::Finished() {
  if (answered_ && download_ && download_->isFinished()) Place();
}

void HeldDownload::Place() {
  disconnect(download_, nullptr, this, nullptr);
  deleteLater();
  if (download_->state() != QWebEngineDownloadRequest::DownloadCompleted) {
    pemu::DiagError() << "The download \"" << name_.toStdString()
                      << "\" ended without its file: " << download_->interruptReasonString().toStdString() << "\n";
    return;
  }
  const QString held = QDir(folder_->path()).filePath(QString::fromLatin1(kHeldName));
  std::string error;
  if (!PlaceFile(QFile::encodeName(held).toStdString(), QFile::encodeName(*target_).toStdString(), &error)) {
    return SayNotSaved(*target_, error);
  }
  pemu::DiagOutput() << "Download Complete!\n";
}
