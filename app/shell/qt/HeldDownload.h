// A page's download while the learner names its file. The browser fixes a
// download's path before downloadRequested returns, and a dialog waiting in
// that handler would hold every page and its commands, and outlive the
// download at shut-down. So the download is accepted at once into a private
// folder of its own while the save dialog asks, without an event loop of its
// own, where it goes; the answer then places the complete file there (renamed
// over the chosen file, or copied through a temporary across file systems) or
// cancels the download. Either way the private folder goes.
//
// The download is held by a guarded pointer: a shut-down that deletes the
// profile, and with it the download, while the dialog is open or the file is
// still coming, leaves nothing to act on. A dialog that shut-down closes
// answers as cancelled.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

class QTemporaryDir;
class QWebEngineDownloadRequest;
class QWidget;

class HeldDownload : public QObject {
  Q_OBJECT

 public:
  // Accepts the download into a private folder and asks where it goes, in a
  // dialog over dialogParent. The hold belongs to owner and ends by itself
  // once the file is placed or dropped. A download that cannot be held (no
  // private folder) is left unaccepted, which drops it.
  static void Hold(QWebEngineDownloadRequest* download, QWidget* dialogParent, QObject* owner);

  ~HeldDownload() override;  // removes the private folder and what is left in it

 private:
  HeldDownload(QWebEngineDownloadRequest* download, const QString& name, std::unique_ptr<QTemporaryDir> folder,
               QObject* owner);

  void Answered(std::optional<QString> target);
  void Finished();
  // Both the answer and the whole file are there: place it, then end.
  void Place();

  QPointer<QWebEngineDownloadRequest> download_;
  QString name_;  // the page's name for the file, for messages
  std::unique_ptr<QTemporaryDir> folder_;
  bool answered_ = false;
  std::optional<QString> target_;
};
