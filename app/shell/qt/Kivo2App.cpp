#include "Kivo2App.h"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "BrowserProcessSettings.h"
#include "EngineModelUpdate.h"
#include "Folders.h"
#include "MainFrame.h"
#include "Notifier.h"
#include "QtNotifier.h"
#include "RestRecognizer.h"
#include "SingleInstance.h"
#include "TerminationSignal.h"
#include "Text.h"
#include "WebView.h"

int Kivo2App::Run(int argc, char** argv) {
  const std::vector<std::string> commandLine(argv, argv + argc);
  RegisterCommandScheme();
  DisableBrowserSandbox();
  ApplyBrowserSwitches();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pemu10"));
  QApplication::setApplicationDisplayName(QStringLiteral("Pemu 10"));
  pemu::MarkGuiThread();
  pemu::InstallNotifier(std::make_shared<pemu::QtNotifier>());

  SingleInstance instance;
  switch (instance.Claim(commandLine, pemu::RuntimeFolder())) {
    case SingleInstance::Role::kFirst:
      break;
    case SingleInstance::Role::kHandedOver:
      return 0;
    case SingleInstance::Role::kRefused:
      pemu::ShowMessageBox(
          {.text = "Another instance is already running.", .icon = pemu::BoxIcon::kWarning});
      return 1;
  }

  // Speech-to-text takes go to the cloud service named by the settings.
  pemu::speech::InstallRecognizerFactory(pemu::speech::RestRecognizerFactory());
  pemu::CreateFolders(pemu::CacheFolder());
  const std::string roaming = pemu::RoamingDataFolder();
  const std::string userModels = roaming.empty() ? std::string() : roaming + "Pemu10/";
  if (!userModels.empty()) pemu::CreateFolders(userModels);

  auto* view = new WebView();
  MainFrame frame(view);
  instance.SetWindow(&frame);
  TerminationSignal terminate([&frame] { frame.close(); });
  frame.showMaximized();

  UpdateEngineModels(pemu::Utf8ToWide(userModels), pemu::Utf8ToWide(pemu::DataFilesFolder()));
  view->OpenGate();
  QTimer::singleShot(0, view, &WebView::BrowserCreated);
  terminate.Enable();

  const int result = QApplication::exec();
  view->ShutDown();  // when the loop ended without the window closing
  pemu::InstallNotifier(nullptr);
  return result;
}
