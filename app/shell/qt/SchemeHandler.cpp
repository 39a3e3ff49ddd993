#include "app/shell/qt/SchemeHandler.h"

#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include "app/shell/qt/PageCommandQueue.h"

SchemeHandler::SchemeHandler(const RequestRule* rule, PageCommandQueue* queue, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), rule_(rule), queue_(queue) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QByteArray url = job->requestUrl().toEncoded();
  const QByteArray initiator = job->initiator().toEncoded();
  job->fail(QWebEngineUrlRequestJob::RequestAborted);

  if (!IsCommandSchemeUrl(std::string_view(url.constData(), static_cast<size_t>(url.size())))) return;
  const std::string from = initiator.toStdString();
  const RequestVerdict verdict = rule_->Judge({.url = std::string_view(url.constData(), static_cast<size_t>(url.size())),
                                               .initiator = from,
                                               .hook = Hook::kSchemeCommand});
  if (verdict.block) {
    ReportRefusal(verdict);
    return;
  }
  queue_->Enqueue(url.mid(static_cast<qsizetype>(kCommandScheme.size() + 1)));
}
