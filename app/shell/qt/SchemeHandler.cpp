#include "app/shell/qt/SchemeHandler.h"

#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include "app/shell/qt/BrowserProcessSettings.h"
#include "app/shell/qt/PageCommandQueue.h"
#include "app/shell/qt/SchemeRedirects.h"
#include "platform/base/Diagnostics.h"

SchemeHandler::SchemeHandler(OriginPolicy policy, PageCommandQueue* queue, SchemeRedirects* redirects,
                             QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)), queue_(queue), redirects_(redirects) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QByteArray url = job->requestUrl().toEncoded();
  const QByteArray initiator = job->initiator().toEncoded();
  job->fail(QWebEngineUrlRequestJob::RequestAborted);

  const std::string prefix = std::string(kCommandScheme) + ":";
  if (!url.startsWith(QByteArray::fromStdString(prefix))) return;
  if (redirects_->CameByServerRedirect(url.toStdString())) {
    pemu::DiagError() << "Custom-scheme command refused: it came by a redirect.\n";
    return;
  }
  const std::optional<std::string> origin = OriginOf(initiator.toStdString());
  if (!origin || !policy_.IsAllowed(*origin)) {
    pemu::DiagError() << "Custom-scheme command refused: the page's origin is not allowed ("
                      << (initiator.isEmpty() ? "none" : initiator.toStdString()) << ").\n";
    return;
  }
  queue_->Enqueue(url.mid(static_cast<qsizetype>(prefix.size())));
}
