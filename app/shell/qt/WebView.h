// The browser view: the main frame's only view and the home of the embedded
// browser. It owns the browser profile "Pemu10" (in the cache folder), the
// main page and the pop-ups, the shell's channels (ShellServices.h: the local
// servers, the custom scheme's handler, the deep-link session), builds the
// start URL and carries out the tool bar's commands.
//
// Start-up: the constructor starts the servers and makes the certificate,
// sets the browser up and loads the start URL at once when the secure server
// is usable (else the placeholder; without a lesson server, a local page that
// says why); BrowserCreated, once the event loop runs,
// loads the start URL (when it is not loaded yet) and opens the first
// deep-link session. OpenGate lets commands through once the engine's models
// are loaded. ShutDown runs the ordered shut-down; the main frame calls it
// when it closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/shell/core/RequestRule.h"
#include "app/shell/qt/BrowserPage.h"

class PageCommandQueue;
class QWebEngineProfile;
class QWebEngineView;
class SchemeHandler;
class ShellServices;
struct ShellServicesOptions;

class WebView : public QWidget, public PageHost {
  Q_OBJECT

 public:
  explicit WebView(QWidget* parent = nullptr);
  // For tests: channels with their own options.
  WebView(ShellServicesOptions options, QWidget* parent);
  ~WebView() override;  // ShutDown()

  const std::string& HomeUrl() const { return homeUrl_; }
  // Why there is no lesson page (no usable settings file or no lessonServer),
  // shown in the window instead; empty when there is one.
  const std::string& Notice() const { return notice_; }
  // The notice's reason in one sentence.
  const std::string& NoticeReason() const { return noticeReason_; }
  QWebEnginePage* MainPage() const { return mainPage_; }

  void BrowserCreated();
  void OpenGate();

  // The tool bar and F5.
  void GoHome();
  void ServerList();
  void Refresh();
  void Reload();

  // Each activation of the main frame, once the browser is ready.
  void ReopenDeepLinkSession();

  // True while a page command runs on the main thread.
  bool Busy() const;
  // Shut-down's first step, safe from any thread: the channels take no more
  // commands and transfers in flight stop (ShellServices::Close), so that a
  // command running on the main thread returns at once.
  void CloseChannels();
  // In this order: no more page commands or held replies; the channels' own
  // shut-down (ShellServices::ShutDown); the pop-ups and the main page; the
  // profile. Runs once.
  void ShutDown();

  // PageHost.
  QWebEnginePage* OpenPopup() override;
  int HttpsPort() const override;
  int HttpPort() const;
  bool ShuttingDown() const override { return shuttingDown_; }
  const RequestRule* Rule() const override { return rule_.get(); }
  // A failed load of the start page in the main window: the likely fix, also
  // on standard output as the reason there is no lesson page. Any other page
  // is named by its own address on its failed-load page alone.
  std::string LoadFailed(const QWebEnginePage* page, const QWebEngineLoadingInfo& info) override;

 signals:
  // A command has finished and none runs (see Busy).
  void idle();

 private:
  void SetUpProfile();
  void Load(const std::string& url);
  void OnReceivedLaunchKivo(const std::string& launchArguments);

  std::unique_ptr<ShellServices> services_;
  std::string homeUrl_;
  std::string serverPage_;
  std::string notice_;
  std::string noticeReason_;
  QWebEngineProfile* profile_ = nullptr;
  BrowserPage* mainPage_ = nullptr;
  QWebEngineView* view_ = nullptr;
  PageCommandQueue* queue_ = nullptr;
  SchemeHandler* schemeHandler_ = nullptr;
  std::unique_ptr<RequestRule> rule_;
  std::vector<QPointer<QWidget>> popups_;
  bool browserReady_ = false;
  bool homeLoaded_ = false;
  bool shuttingDown_ = false;
};
