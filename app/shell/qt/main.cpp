// Pemu10: the desktop program. Message boxes of every layer go through the
// Qt notifier once the application object exists.
#include <QApplication>
#include <QMainWindow>

#include <memory>

#include "Notifier.h"
#include "QtNotifier.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName("Pemu 10");
  pemu::MarkGuiThread();
  pemu::InstallNotifier(std::make_shared<pemu::QtNotifier>());

  QMainWindow window;
  window.showMaximized();
  int result = application.exec();

  pemu::InstallNotifier(nullptr);
  return result;
}
