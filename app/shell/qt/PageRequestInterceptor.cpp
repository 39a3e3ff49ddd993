#include "app/shell/qt/PageRequestInterceptor.h"

#include <QUrl>
#include <QWebEngineUrlRequestInfo>

#include "app/shell/qt/BrowserProcessSettings.h"
#include "app/shell/qt/SchemeRedirects.h"

PageRequestInterceptor::PageRequestInterceptor(OriginPolicy policy, LocalPorts ports,
                                               std::string pageSecret, SchemeRedirects* redirects,
                                               QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent),
      policy_(std::move(policy)),
      ports_(ports),
      secret_(QByteArray::fromStdString(pageSecret)),
      redirects_(redirects) {}

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const bool redirectType = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect;
  if (url.scheme() == QLatin1String(kCommandScheme.data(), static_cast<qsizetype>(kCommandScheme.size()))) {
    if (redirectType) redirects_->NoteOwnScript(url.toEncoded().toStdString());
    return;
  }
  const QWebEngineUrlRequestInfo::ResourceType type = info.resourceType();
  if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
      type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame) {
    redirects_->NoteFrameRequest(url.toEncoded().toStdString(), redirectType);
  }
  if (secret_.isEmpty()) return;
  if (policy_.VouchesFor(url.toEncoded().toStdString(), info.initiator().toEncoded().toStdString(),
                         type == QWebEngineUrlRequestInfo::ResourceTypeScript, ports_.http, ports_.https)) {
    info.setHttpHeader(kPageSecretHeader, secret_);
  }
}
