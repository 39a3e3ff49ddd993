#include "app/shell/qt/BrowserPage.h"

#include <utility>

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineRegisterProtocolHandlerRequest>

#include "app/shell/core/LocalCertificateTrust.h"
#include "app/shell/core/RequestRule.h"
#include "app/shell/core/StartupChecks.h"
#include "app/shell/qt/BrowserProcessSettings.h"
#include "app/shell/qt/PageRequestInterceptor.h"
#include "platform/base/Diagnostics.h"
#include "platform/notifier/Notifier.h"
#include "platform/text/XmlEscape.h"

namespace {

constexpr int kAborted = -3;  // net::ERR_ABORTED: a navigation that was cancelled
constexpr int kReturnTries = 3;  // returns from a refused about: page that may fail in a row

// Where the window rule sends a navigation it refuses; never a page.
bool IsStay(const QUrl& url) { return url.toEncoded() == QByteArray(kStayUrl.data(), kStayUrl.size()); }

}  // namespace

BrowserPage::BrowserPage(QWebEngineProfile* profile, PageHost* host, QObject* parent)
    : QWebEnginePage(profile, parent), host_(host), windowInterceptor_(new WindowInterceptor(host->Rule(), this)) {
  InstallWindowInterceptor();
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::certificateError, this, &BrowserPage::OnCertificateError);
  connect(this, &QWebEnginePage::loadingChanged, this, &BrowserPage::OnLoadingChanged);
  connect(this, &QWebEnginePage::loadStarted, this, [this] { setZoomFactor(1.0); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::renderProcessTerminated, this,
          [this](RenderProcessTerminationStatus status, int) {
            if (status == NormalTerminationStatus || host_->ShuttingDown()) return;
            pemu::ShowMessageBox({.text = "Renderer Crashed! Status: " + std::to_string(status)});
          });
}

QWebEnginePage* BrowserPage::createWindow(WebWindowType) {
  QWebEnginePage* popup = host_->OpenPopup();
  if (auto* page = qobject_cast<BrowserPage*>(popup)) {
    QMetaObject::invokeMethod(page, &BrowserPage::InstallWindowInterceptor, Qt::QueuedConnection);
  }
  return popup;
}

void BrowserPage::InstallWindowInterceptor() { setUrlRequestInterceptor(windowInterceptor_); }

void BrowserPage::LoadOwn(const QUrl& url) {
  own_ = OwnNavigation{.url = url, .lastUrl = url};
  load(url);
}

void BrowserPage::ReloadOwn() {
  own_ = OwnNavigation{.url = history()->currentItem().url(), .lastUrl = {}};
  triggerAction(Reload);
}

BrowserPage::HistoryMark BrowserPage::CurrentEntry() const {
  const QWebEngineHistoryItem item = history()->currentItem();
  return {.index = history()->currentItemIndex(), .count = history()->count(), .url = item.url(),
          .visited = item.lastVisited()};
}

bool BrowserPage::TakeOwnLeg(const QUrl& url, NavigationType type) {
  if (!own_) return false;
  const bool redirect = type == NavigationTypeRedirect;
  if (!own_->started && !redirect && type != NavigationTypeLinkClicked && type != NavigationTypeFormSubmitted &&
      url == own_->url) {
    own_->started = true;
    own_->before = CurrentEntry();
  } else if (!own_->started || !IsOwnLeg(url, redirect)) {
    return false;
  }
  own_->lastUrl = url;
  return true;
}

bool BrowserPage::IsOwnLeg(const QUrl& url, bool redirect) const {
  if (!own_ || !own_->started) return false;
  // acceptNavigationRequest sees each leg before the request interceptor,
  // which may type a redirected leg as the first was.
  if (url == own_->url || url == own_->lastUrl) return true;
  // A server sends a navigation on only to http(s), and before the
  // navigation commits; a document's location.replace(), which the browser
  // also types Redirect, anywhere, and only once a document has committed.
  // A commit gives the window a new current entry or visits it again.
  return redirect && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         CurrentEntry() == own_->before;
}

void BrowserPage::FollowOwnNavigation(const QWebEngineLoadingInfo& info) {
  if (!own_) return;
  // A server's redirect may report a start of its own; the navigation ends
  // with its latest leg's load, also when another navigation cuts it short.
  // What ended before it started (the load it replaced) is not its end.
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
    own_->loading = own_->loading || own_->started;
    return;
  }
  // A navigation the window refused, or a page that commits in its place,
  // cuts it short without an end of its own: a mark left behind would pass
  // a document's location.replace() as a server's redirect leg.
  const bool cut = IsStay(info.url()) || info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
  if (own_->loading && (info.url() == own_->lastUrl || cut)) own_.reset();
}

void BrowserPage::FollowShownPage(const QWebEngineLoadingInfo& info) {
  // Neither a refused about: page, which is undone, nor the program's own
  // data: pages, nor a command, change what the window is: the failed-load
  // page stands for the page that failed.
  const QUrl& url = info.url();
  if (url.scheme() == QLatin1String("about") || url.scheme() == QLatin1String("data") ||
      IsCommandSchemeUrl(url.toEncoded().toStdString())) {
    return;
  }
  const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() != kAborted &&
                      info.errorCode() != 0;
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus || failed) shown_ = url;
}

std::string BrowserPage::JudgedUrl() const {
  // Not a pending load's URL, which a new window already reports as its
  // own; not what the window shows this instant, which an about: page may
  // have replaced while another load was under way.
  const QUrl page = shown_.isEmpty() ? history()->currentItem().url() : shown_;
  return page.toEncoded().toStdString();
}

bool BrowserPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  const std::string target = url.toEncoded().toStdString();
  const std::string judged = isMainFrame ? JudgedUrl() : std::string();
  const RequestVerdict verdict = host_->Rule()->Judge({.url = target,
                                                       .kind = isMainFrame ? RequestKind::kMainFrame
                                                                           : RequestKind::kSubFrame,
                                                       .redirectTyped = type == NavigationTypeRedirect,
                                                       .programsOwn = isMainFrame && TakeOwnLeg(url, type),
                                                       .shownUrl = judged,
                                                       .hook = Hook::kNavigation});
  if (verdict.block) {
    ReportRefusal(verdict);
    return false;
  }
  return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

void BrowserPage::OnAboutPageLoad(const QWebEngineLoadingInfo& info) {
  // Chromium commits about: pages without a request, so no navigation hook
  // sees them and none can be cancelled: the refusal line comes when the
  // load starts, or at its end when it began while another load was under
  // way, and once the page is in (or has failed), the window returns to the
  // page it replaced.
  if (info.url().scheme() != QLatin1String("about")) return;
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
    JudgeAboutPage(info.url());
    return;
  }
  const bool ended = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
                     info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
  if (ended && judgedAbout_ != info.url()) JudgeAboutPage(info.url());
  judgedAbout_.clear();
  if (ended) ReturnFromAboutPage();
}

void BrowserPage::JudgeAboutPage(const QUrl& url) {
  judgedAbout_ = url;
  const std::string judged = JudgedUrl();
  const RequestVerdict verdict = host_->Rule()->Judge({.url = url.toEncoded().toStdString(),
                                                       .kind = RequestKind::kMainFrame,
                                                       .programsOwn = TakeOwnLeg(url, NavigationTypeTyped),
                                                       .shownUrl = judged,
                                                       .hook = Hook::kNavigation});
  ReportRefusal(verdict);
  if (verdict.block && returnTo_.isEmpty()) returnTo_ = QUrl::fromEncoded(QByteArray::fromStdString(judged));
}

void BrowserPage::ReturnFromAboutPage() {
  if (returnTo_.isEmpty() || returnQueued_) return;
  returnQueued_ = true;
  // Not within the load's own signal, which Chromium may still be in. The
  // entry itself rather than Back, which skips an entry left with no click
  // in it (an opener's navigation by its pop-up); a load when the about:
  // page took the entry's place.
  QMetaObject::invokeMethod(
      this,
      [this] {
        returnQueued_ = false;
        if (returnTo_.isEmpty()) return;
        const QUrl page = returnTo_;
        own_ = OwnNavigation{.url = page, .lastUrl = page};
        if (history()->backItem().url() == page) {
          history()->goToItem(history()->backItem());
        } else {
          load(page);
        }
      },
      Qt::QueuedConnection);
}

QString BrowserPage::LoadErrorPage(const QString& failedUrl, const QString& errorText, int errorCode,
                                   const std::string& note) {
  std::string noteHtml;
  for (const char c : pemu::XmlEscape(note)) noteHtml += c == '\n' ? std::string("<br>") : std::string(1, c);
  const std::string html = "<html><body><p>Failed to download URL " +
                           pemu::XmlEscape(failedUrl.toStdString()) + " with error " +
                           pemu::XmlEscape(errorText.toStdString()) + " (" + std::to_string(errorCode) + ").</p>" +
                           (note.empty() ? std::string() : "<p>" + noteHtml + "</p>") + "</body></html>";
  return QString::fromUtf8(html);
}

void BrowserPage::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  const bool about = info.url().scheme() == QLatin1String("about");
  const bool data = info.url().scheme() == QLatin1String("data");
  OnAboutPageLoad(info);
  FollowOwnNavigation(info);
  FollowShownPage(info);
  // A navigation the window refused may take the place of its return from
  // an about: page, and Qt reports no end of the return: it returns again.
  if (IsStay(info.url()) && info.status() != QWebEngineLoadingInfo::LoadStartedStatus) ReturnFromAboutPage();
  // A page is back: the undo of an about: page is over. Not the program's
  // own failed-load page, so that the window stays the lesson window.
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !about && !data) {
    returnTo_.clear();
    failedReturns_ = 0;
  }
  // A load cut short by another reports no error (0), or an aborted one.
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || info.errorCode() == kAborted ||
      info.errorCode() == 0 || data) {
    return;
  }
  // While an about: page is undone, a load that fails (the refused about:
  // page itself, a return cut short by the next about: page) returns again,
  // a few times before the failed-load page shows.
  if (!returnTo_.isEmpty() && (about || ++failedReturns_ <= kReturnTries)) {
    if (!about) ReturnFromAboutPage();
    return;
  }
  const QString url = info.url().toString(QUrl::FullyEncoded);
  const std::string note = host_->LoadFailed(this, info);
  const std::string error = PlainErrorText(info.errorString().toStdString());
  const QString page = LoadErrorPage(url, QString::fromStdString(error), info.errorCode(), note);
  pemu::DiagError() << "Failed to download URL " << url.toStdString() << " with error " << error << " ("
                    << info.errorCode() << ").\n"
                    << (note.empty() ? note : note + "\n");
  LoadOwn(QUrl(QStringLiteral("data:text/html;base64,") + QString::fromLatin1(page.toUtf8().toBase64())));
}

void BrowserPage::OnCertificateError(QWebEngineCertificateError error) {
  const QList<QSslCertificate> chain = error.certificateChain();
  const QByteArray der = chain.isEmpty() ? QByteArray() : chain.first().toDer();
  if (IsLocalServerCertificate(error.url().toString(QUrl::FullyEncoded).toStdString(), host_->HttpsPort(),
                               std::string_view(der.constData(), static_cast<size_t>(der.size())))) {
    error.acceptCertificate();
  } else {
    error.rejectCertificate();
  }
}
