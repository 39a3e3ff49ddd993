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
  if (url.scheme() == QLatin1String(kCommandScheme.data(), static_cast<qsizetype>(kCommandScheme.size()))) {
    if (info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect) {
      redirects_->NoteOwnScript(url.toEncoded());
    }
    return;
  }
  if (secret_.isEmpty()) return;
  const QWebEngineUrlRequestInfo::ResourceType type = info.resourceType();
  const bool scriptOrImage = type == QWebEngineUrlRequestInfo::ResourceTypeScript ||
                             type == QWebEngineUrlRequestInfo::ResourceTypeImage;
  if (policy_.VouchesFor(url.toEncoded().toStdString(),
                         info.initiator().toEncoded().toStdString(), scriptOrImage, ports_.http,
                         ports_.https)) {
    info.setHttpHeader(kPageSecretHeader, secret_);
  }
}
