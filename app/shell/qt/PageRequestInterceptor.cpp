#include "PageRequestInterceptor.h"

#include <QUrl>
#include <QWebEngineUrlRequestInfo>

PageRequestInterceptor::PageRequestInterceptor(OriginPolicy policy, LocalPorts ports,
                                               std::string pageSecret, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent),
      policy_(std::move(policy)),
      ports_(ports),
      secret_(QByteArray::fromStdString(pageSecret)) {}

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (secret_.isEmpty()) return;
  const QWebEngineUrlRequestInfo::ResourceType type = info.resourceType();
  const bool scriptOrImage = type == QWebEngineUrlRequestInfo::ResourceTypeScript ||
                             type == QWebEngineUrlRequestInfo::ResourceTypeImage;
  if (policy_.VouchesFor(info.requestUrl().toEncoded().toStdString(),
                         info.initiator().toEncoded().toStdString(), scriptOrImage, ports_.http,
                         ports_.https)) {
    info.setHttpHeader(kPageSecretHeader, secret_);
  }
}
