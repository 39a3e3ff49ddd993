// Message boxes as Qt dialogs: modal on the GUI thread, and posted to the GUI
// thread's event loop, without waiting, from every other thread. Their texts
// are plain text (they carry page input). With PEMU_MESSAGE_LOG set, boxes
// and choosers are written to that file instead (MessageLog.h).
#pragma once

#include <optional>

#include <QString>

#include "Notifier.h"

class QWidget;

namespace pemu {

class QtNotifier : public Notifier {
 public:
  BoxAnswer Show(const MessageBox& box) override;
  void Post(const MessageBox& box) override;

  // The save-file chooser (GUI thread); nullopt when nothing was chosen.
  static std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& question,
                                               const QString& suggested);
};

}  // namespace pemu
