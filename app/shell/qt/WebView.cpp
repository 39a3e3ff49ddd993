#include "app/shell/qt/WebView.h"

#include <QLocale>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/shell/core/ChannelPolicy.h"
#include "app/shell/core/Log.h"
#include "app/shell/core/ShellServices.h"
#include "app/shell/core/StartUrl.h"
#include "app/shell/core/StartupChecks.h"
#include "app/shell/qt/BrowserProcessSettings.h"
#include "app/shell/qt/HeldDownload.h"
#include "app/shell/qt/PageCommandQueue.h"
#include "app/shell/qt/PageRequestInterceptor.h"
#include "app/shell/qt/SchemeHandler.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/deeplink/RestDeepLinkClient.h"
#include "platform/folders/Folders.h"
#include "platform/settings/Settings.h"

namespace {

constexpr std::string_view kPlaceholderKey = "placeholderUrl";

// Ctrl+wheel, Ctrl or Meta with + - = _ 0, and touch-pad gestures do not zoom
// the lesson page, in any frame.
constexpr char kNoZoomScript[] =
    "(function(){if (window.__kivoNoZoom) return; window.__kivoNoZoom = true;"
    "window.addEventListener('wheel', function(e){ if (e.ctrlKey) e.preventDefault(); },"
    " {passive:false, capture:true});"
    "window.addEventListener('keydown', function(e){ if ((e.ctrlKey || e.metaKey) &&"
    " ['+','-','=','_','0'].indexOf(e.key) >= 0) e.preventDefault(); }, {capture:true});"
    "['gesturestart','gesturechange','gestureend'].forEach(function(t){"
    " window.addEventListener(t, function(e){ e.preventDefault(); }, {passive:false, capture:true}); });"
    "})();";

// The user's language as the page expects it ("en-US"), at most 85 characters.
std::string CultureName() {
  QString name = QLocale::system().name();
  if (name.isEmpty() || name == QLatin1String("C")) name = QStringLiteral("en_US");
  name.replace(QLatin1Char('_'), QLatin1Char('-'));
  return name.left(85).toStdString();
}

// Qt WebEngine 6.4 keeps no web preferences for a window that a page's script
// opened until something asks for them, and the first paint of text or an
// image there reads them through a null pointer (WebContentsImpl's inferred
// colour scheme): a page that writes into its pop-up ends the program once the
// pop-up shows. Printing asks for them; a print to nowhere once the page has
// taken the window over (after createWindow) and before the view shows keeps
// the pop-up live and whole, at the cost of one beforeprint and afterprint
// event in it.
void ShowPopupOnceAdopted(QWebEngineView* popup, QWebEnginePage* page) {
  QMetaObject::invokeMethod(
      popup,
      [popup, page] {
        page->printToPdf([](const QByteArray&) {});
        popup->show();
      },
      Qt::QueuedConnection);
}

ShellServicesOptions DefaultOptions() {
  ShellServicesOptions options;
  options.deepLink = pemu::MakeDeepLinkClientFromSettings();
  return options;
}

}  // namespace

WebView::WebView(QWidget* parent) : WebView(DefaultOptions(), parent) {}

WebView::WebView(ShellServicesOptions options, QWidget* parent)
    : QWidget(parent) {
  // Answers come on the deep-link worker; the page is reloaded on this thread.
  options.onLaunch = [this](const std::string& arguments) {
    QMetaObject::invokeMethod(
        this, [this, arguments] { OnReceivedLaunchKivo(arguments); }, Qt::QueuedConnection);
  };
  services_ = std::make_unique<ShellServices>(std::move(options));
  rule_ = std::make_unique<RequestRule>(OriginPolicy(AllowedOriginsFromSettings()), services_->HttpPort(),
                                        services_->HttpsPort());

  serverPage_ = ServerPageUrl(pemu::Settings::GetString(pemu::kLessonServerKey));
  StartUrlValues values;
  values.serverPage = serverPage_;
  values.cultureName = CultureName();
  values.httpPort = services_->HttpPort();
  values.httpsPort = services_->HttpsPort();
  if (!serverPage_.empty()) homeUrl_ = BuildHomeUrl(values);
  if (homeUrl_.empty()) {
    const pemu::SettingsFileState state = pemu::Settings::FileState();
    const LessonServerSetting server = ReadLessonServerSetting();
    noticeReason_ = NoLessonPageReason(state, server);
    notice_ = SettingsExplanation(state, server);
    pemu::DiagError() << "No lesson server is set (" << pemu::kLessonServerKey << ").\n";
  }

  SetUpProfile();
  mainPage_ = new BrowserPage(profile_, this, this);
  view_ = new QWebEngineView(this);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  view_->setPage(mainPage_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // With a usable secure server the start URL is complete at once; without
  // one the placeholder shows until BrowserCreated.
  if (values.httpsPort > 0 && !homeUrl_.empty()) {
    Load(homeUrl_);
    homeLoaded_ = true;
  } else if (!notice_.empty()) {
    Load(NoticePageUrl(notice_));
  } else {
    Load(pemu::Settings::GetString(kPlaceholderKey, "about:blank"));
  }
  WriteLog(L"Webview start url: " + pemu::Utf8ToWide(homeUrl_));
}

WebView::~WebView() { ShutDown(); }

void WebView::SetUpProfile() {
  const std::string cache = pemu::CacheFolder();
  if (cache.empty()) {
    profile_ = new QWebEngineProfile(this);  // nothing kept between runs
  } else {
    profile_ = new QWebEngineProfile(QStringLiteral("Pemu10"), this);
    profile_->setPersistentStoragePath(QString::fromStdString(cache + "browser"));
    profile_->setCachePath(QString::fromStdString(cache + "browser/cache"));
  }
  QWebEngineSettings* settings = profile_->settings();
  // Qt's default hands a clicked link of an unknown scheme to xdg-open.
  settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

  QWebEngineScript noZoom;
  noZoom.setName(QStringLiteral("kivoNoZoom"));
  noZoom.setSourceCode(QString::fromLatin1(kNoZoomScript));
  noZoom.setInjectionPoint(QWebEngineScript::DocumentCreation);
  noZoom.setRunsOnSubFrames(true);
  noZoom.setWorldId(QWebEngineScript::ApplicationWorld);
  profile_->scripts()->insert(noZoom);

  queue_ = new PageCommandQueue(
      services_.get(), [this]() -> QWebEnginePage* { return mainPage_; }, this);
  connect(queue_, &PageCommandQueue::idle, this, &WebView::idle);
  schemeHandler_ = new SchemeHandler(rule_.get(), queue_, this);
  profile_->installUrlSchemeHandler(QByteArray(kCommandScheme.data(), kCommandScheme.size()),
                                    schemeHandler_);
  profile_->setUrlRequestInterceptor(new PageRequestInterceptor(rule_.get(), services_->PageSecret(), profile_));

  // Downloads wait for their file name without holding the pages (HeldDownload.h).
  connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    if (!shuttingDown_) HeldDownload::Hold(download, window(), this);
  });
}

void WebView::Load(const std::string& url) {
  if (mainPage_ && !url.empty()) mainPage_->LoadOwn(QUrl::fromEncoded(QByteArray::fromStdString(url)));
}

void WebView::BrowserCreated() {
  if (shuttingDown_) return;
  if (!homeLoaded_ && !homeUrl_.empty()) {
    Load(homeUrl_);
    homeLoaded_ = true;
  }
  browserReady_ = true;
  services_->OpenDeepLinkSession();
}

void WebView::OpenGate() {
  if (shuttingDown_) return;
  services_->OpenGate();
  queue_->Drain();
}

void WebView::GoHome() {
  WriteLog(L"Webview start url: " + pemu::Utf8ToWide(homeUrl_));
  Load(homeUrl_);
  services_->StopAll();
}

void WebView::ServerList() {
  const std::string url = serverPage_.empty() ? std::string() : LogoutUrl(serverPage_);
  WriteLog(L"Webview start url: " + pemu::Utf8ToWide(url));
  Load(url);
  services_->StopAll();
}

void WebView::Refresh() {
  WriteLog(L"Webview Refresh");
  Reload();
  services_->StopAll();
}

void WebView::Reload() {
  if (mainPage_) mainPage_->ReloadOwn();
}

void WebView::ReopenDeepLinkSession() {
  if (browserReady_ && mainPage_ && !shuttingDown_) services_->OpenDeepLinkSession();
}

void WebView::OnReceivedLaunchKivo(const std::string& launchArguments) {
  if (shuttingDown_ || homeUrl_.empty()) return;
  const std::string url = homeUrl_ + "&" + launchArguments;
  WriteLog(L"OnReceivedLaunchKivo " + pemu::Utf8ToWide(url));
  Load(url);
}

bool WebView::Busy() const { return queue_ && queue_->Busy(); }

std::string WebView::LoadFailed(const QWebEnginePage* page, const QWebEngineLoadingInfo& info) {
  const std::string url = info.url().toString(QUrl::FullyEncoded).toStdString();
  if (page != mainPage_ || serverPage_.empty() || !IsServerPage(url, serverPage_)) return {};
  LoadFailureKind kind = LoadFailureKind::kNoAnswer;
  std::string error = info.errorString().toStdString();
  if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain) {
    kind = LoadFailureKind::kUntrustedCertificate;
  } else if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
    kind = LoadFailureKind::kErrorStatus;
    error = std::to_string(info.errorCode());
  } else if (info.errorCode() == kUnsafePortError) {
    kind = LoadFailureKind::kRefusedPort;
  }
  const std::string reason = LessonPageFailureReason(kind, url, error);
  SayStatus("no lesson page: " + reason);
  return LessonPageFailureNote(reason, pemu::Settings::FileState().path);
}

void WebView::CloseChannels() { services_->Close(); }

int WebView::HttpsPort() const { return services_ ? services_->HttpsPort() : 0; }

int WebView::HttpPort() const { return services_ ? services_->HttpPort() : 0; }

QWebEnginePage* WebView::OpenPopup() {
  if (shuttingDown_) return nullptr;
  auto* popup = new QWebEngineView(window());
  popup->setWindowFlag(Qt::Window);  // a top-level window that closes with the main frame
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setContextMenuPolicy(Qt::NoContextMenu);
  auto* page = new BrowserPage(profile_, this, popup);
  popup->setPage(page);
  connect(page, &QWebEnginePage::windowCloseRequested, popup, &QWidget::close);
  popup->resize(1024, 768);
  ShowPopupOnceAdopted(popup, page);
  popups_.emplace_back(popup);
  return page;
}

void WebView::ShutDown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  if (queue_) queue_->Stop();
  services_->ShutDown();
  for (const QPointer<QWidget>& popup : popups_) delete popup.data();
  popups_.clear();
  delete view_;
  view_ = nullptr;
  delete mainPage_;
  mainPage_ = nullptr;
  if (profile_) {
    profile_->removeAllUrlSchemeHandlers();
    delete profile_;
    profile_ = nullptr;
  }
}
