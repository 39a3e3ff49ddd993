// Message boxes as Qt dialogs: modal on the GUI thread, and posted to the GUI
// thread's event loop, without waiting, from every other thread. Their texts
// are plain text (they carry page input). With PEMU_MESSAGE_LOG set, boxes
// and choosers are written to that file instead (MessageLog.h).
//
// At shut-down CloseAll() closes every open box and chooser (each answers as
// if closed without a button) and from then on boxes are only written to the
// diagnostic stream, so that nothing waits for a click that will not come.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "platform/notifier/Notifier.h"

class QObject;
class QWidget;

namespace pemu {

class QtNotifier : public Notifier {
 public:
  BoxAnswer Show(const MessageBox& box) override;
  void Post(const MessageBox& box) override;

  // GUI thread; once called, for good.
  static void CloseAll();
  // Any thread: from now on boxes are only written to the diagnostic stream
  // (shut-down has begun; CloseAll closes those already open).
  static void StopNewBoxes();
  static bool Closing();

  // The save-file chooser (GUI thread), open without an event loop of its
  // own, so that the pages and their commands go on meanwhile. answered gets
  // the chosen path, nullopt when nothing was chosen (also when CloseAll
  // closed it, or boxes are written to the message log), always later from
  // the event loop and never once context has gone.
  static void ChooseSaveFile(QWidget* parent, const QString& question, const QString& suggested,
                             QObject* context, std::function<void(std::optional<QString>)> answered);
};

}  // namespace pemu
