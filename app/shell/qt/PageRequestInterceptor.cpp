#include "app/shell/qt/PageRequestInterceptor.h"

#include <QUrl>
#include <QWebEngineUrlRequestInfo>

#include "app/shell/qt/BrowserPage.h"

namespace {

RequestKind KindOf(QWebEngineUrlRequestInfo::ResourceType type) {
  switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame:
      return RequestKind::kMainFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeSubFrame:
      return RequestKind::kSubFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeScript:
      return RequestKind::kScript;
    case QWebEngineUrlRequestInfo::ResourceTypeXhr:
      return RequestKind::kFetch;
    default:
      return RequestKind::kOther;
  }
}

void Refuse(QWebEngineUrlRequestInfo& info, const RequestVerdict& verdict) {
  info.block(true);
  ReportRefusal(verdict);
}

}  // namespace

BrowserRequest DescribeRequest(const QWebEngineUrlRequestInfo& info, const std::string& url,
                               const std::string& initiator) {
  return {.url = url,
          .initiator = initiator,
          .kind = KindOf(info.resourceType()),
          .redirectTyped = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect,
          .historyMove = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeBackForward};
}

PageRequestInterceptor::PageRequestInterceptor(const RequestRule* rule, std::string pageSecret, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), rule_(rule), secret_(QByteArray::fromStdString(pageSecret)) {}

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const std::string url = info.requestUrl().toEncoded().toStdString();
  const std::string initiator = info.initiator().toEncoded().toStdString();
  const RequestVerdict verdict = rule_->Judge(DescribeRequest(info, url, initiator));
  if (verdict.block) {
    Refuse(info, verdict);
  } else if (verdict.vouch && !secret_.isEmpty()) {
    info.setHttpHeader(kPageSecretHeader, secret_);
  }
}

WindowInterceptor::WindowInterceptor(const RequestRule* rule, BrowserPage* page)
    : QWebEngineUrlRequestInterceptor(page), rule_(rule), page_(page) {}

void WindowInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const std::string url = info.requestUrl().toEncoded().toStdString();
  const std::string initiator = info.initiator().toEncoded().toStdString();
  BrowserRequest request = DescribeRequest(info, url, initiator);
  if (request.kind != RequestKind::kMainFrame) return;
  const std::string judged = page_->JudgedUrl();
  request.programsOwn = page_->IsOwnLeg(info.requestUrl(), request.redirectTyped);
  request.shownUrl = judged;
  request.hook = Hook::kWindowRequest;
  const RequestVerdict verdict = rule_->Judge(request);
  if (!verdict.block) return;
  info.redirect(QUrl(QString::fromLatin1(kStayUrl.data(), static_cast<qsizetype>(kStayUrl.size()))));
  ReportRefusal(verdict);
}
