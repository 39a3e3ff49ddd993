#include "app/shell/qt/Kivo2App.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include "app/lesson/EngineModelUpdate.h"
#include "app/shell/core/StartupChecks.h"
#include "app/shell/qt/BrowserProcessSettings.h"
#include "app/shell/qt/MainFrame.h"
#include "app/shell/qt/QtNotifier.h"
#include "app/shell/qt/SingleInstance.h"
#include "app/shell/qt/TerminationSignal.h"
#include "app/shell/qt/WebView.h"
#include "platform/base/Text.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"
#include "platform/speech/RestRecognizer.h"

namespace {

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// A start that cannot go on: its box, its reason on one line, exit status 1.
int EndStart(const std::string& text) {
  pemu::ShowMessageBox({.text = text, .icon = pemu::BoxIcon::kError});
  SayStatus("cannot start: " + OneLine(text));
  return 1;
}

std::string SettingsLine() {
  const pemu::SettingsFileState state = pemu::Settings::FileState();
  const std::string path = state.path.empty() ? "(none)" : state.path;
  if (!state.problem.empty()) return "settings file " + path + " " + state.problem + ": every setting has its default";
  if (!state.found) return "settings file " + path + " not found: every setting has its default";
  return "settings file " + path;
}

std::string PortText(int port) { return port > 0 ? std::to_string(port) : std::string("none"); }

// How long the ordered end waits for the boxes' event loops to return.
constexpr int kUnwindLimitMs = 5000;
constexpr int kUnwindPollMs = 10;

// Closes every box, then the frame once the main event loop runs again. A
// page's own box (alert, confirm, prompt) runs its loop inside the
// browser's call, which goes on with the page when the box returns: closing
// the frame from within that loop would delete the page beneath it. A box
// that keeps coming back is given up on after the limit.
void EndInOrder(MainFrame* frame, QDeadlineTimer limit) {
  pemu::QtNotifier::CloseAll();
  if (frame == nullptr) return;
  if (QThread::currentThread()->loopLevel() > 1 && !limit.hasExpired()) {
    QTimer::singleShot(kUnwindPollMs, frame, [frame, limit] { EndInOrder(frame, limit); });
    return;
  }
  frame->close();
}

}  // namespace

int Kivo2App::Run(int argc, char** argv) {
  // Before anything slow: a signal from here on ends the start in order.
  TerminationSignal::CatchSignals();
  const std::vector<std::string> commandLine(argv, argv + argc);
  RegisterCommandScheme();
  DisableBrowserSandbox();
  ApplyBrowserSwitches();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pemu10"));
  QApplication::setApplicationDisplayName(QStringLiteral("Pemu 10"));
  // The program ends when its frame has closed, whatever box or pop-up is
  // still open (they close with it).
  QApplication::setQuitOnLastWindowClosed(false);
  pemu::MarkGuiThread();
  auto notifier = std::make_shared<pemu::QtNotifier>();
  pemu::InstallNotifier(notifier);

  // From here on SIGTERM and Ctrl-C end the program, even while a box waits:
  // the boxes close, then the frame once it exists.
  MainFrame* mainFrame = nullptr;
  TerminationSignal terminate([&mainFrame] { EndInOrder(mainFrame, QDeadlineTimer(kUnwindLimitMs)); });
  terminate.Enable();

  // A second start hands over before it looks at any folder of its own.
  SingleInstance instance;
  const SingleInstance::Role role = instance.Claim(commandLine, pemu::RuntimeFolder());
  if (role == SingleInstance::Role::kHandedOver) return 0;
  // Without a lock the folders' own box, where they fail, says more.
  if (role != SingleInstance::Role::kRefused) {
    if (const std::optional<std::string> failure = CheckStartupFolders()) return EndStart(*failure);
  }
  if (role != SingleInstance::Role::kFirst) {
    pemu::ShowMessageBox({.text = "Another instance is already running.", .icon = pemu::BoxIcon::kWarning});
    return 1;
  }
  if (terminate.Received()) return 0;

  // Speech-to-text takes go to the cloud service named by the settings.
  pemu::speech::InstallRecognizerFactory(pemu::speech::RestRecognizerFactory());
  const std::string roaming = pemu::RoamingDataFolder();
  const std::string userModels = roaming.empty() ? std::string() : roaming + "Pemu10/";
  if (!userModels.empty()) pemu::CreateFolders(userModels);

  auto* view = new WebView();
  MainFrame frame(view);
  // A signal closes the channels at once from its own thread, so that a
  // command running on this thread (or the model update below) returns
  // before the ordered shut-down; one that came while the view was built
  // closes them here.
  terminate.SetImmediate([view] {
    pemu::QtNotifier::StopNewBoxes();
    view->CloseChannels();
  });
  const auto unhook = qScopeGuard([&terminate] { terminate.SetImmediate(nullptr); });
  instance.SetWindow(&frame);
  // The frame's close ends the loop outright: boxes a shut-down raised close
  // with it, and no window left open or shown meanwhile can hold the end up.
  QObject::connect(&frame, &MainFrame::closed, &application, [] {
    pemu::QtNotifier::CloseAll();
    QCoreApplication::exit(0);
  });
  SayStatus(SettingsLine());
  if (!view->NoticeReason().empty()) SayStatus("no lesson page: " + view->NoticeReason());
  SayStatus("HTTP port " + PortText(view->HttpPort()) + ", HTTPS port " + PortText(view->HttpsPort()));
  if (terminate.Received()) return 0;
  mainFrame = &frame;
  frame.showMaximized();

  UpdateEngineModels(pemu::Utf8ToWide(userModels), pemu::Utf8ToWide(pemu::DataFilesFolder()));
  view->OpenGate();
  QTimer::singleShot(0, view, &WebView::BrowserCreated);
  if (!view->Notice().empty()) {
    const std::string notice = view->Notice();
    QTimer::singleShot(0, view, [notice] {
      pemu::ShowMessageBox({.text = notice, .icon = pemu::BoxIcon::kWarning});
    });
  }

  // A close during start-up (SIGTERM while a box waited) has already ended it.
  const int result = frame.isVisible() ? QApplication::exec() : 0;
  view->ShutDown();  // when the loop ended without the window closing
  pemu::InstallNotifier(nullptr);
  return result;
}
