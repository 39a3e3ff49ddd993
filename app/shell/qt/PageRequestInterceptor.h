// The browser's request interceptors, which only gather what the rule
// (RequestRule.h) needs of a request and carry out its verdict.
//
// PageRequestInterceptor, the profile's, sees every request of every page
// and worker: it blocks what the rule refuses and adds this run's page secret
// to the scripts an allowed page asks of the ports (JSONP), which the servers
// serve although they carry no Origin. Chromium does not send the header
// again on a request that followed a redirect, so another site's 302 to the
// ports gains nothing from it.
//
// WindowInterceptor, one per window, sees the window's own requests and
// judges its main-frame navigations with what the window knows (the page it
// is judged as showing, its mark on its own navigations); it sends a refused
// one to kStayUrl so that the page stays.
#pragma once

#include <string>

#include <QWebEngineUrlRequestInterceptor>

#include "app/shell/core/RequestRule.h"

class BrowserPage;

// What the rules need of a Qt request.
BrowserRequest DescribeRequest(const QWebEngineUrlRequestInfo& info, const std::string& url,
                               const std::string& initiator);

class PageRequestInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  PageRequestInterceptor(const RequestRule* rule, std::string pageSecret, QObject* parent = nullptr);

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  const RequestRule* rule_;
  const QByteArray secret_;
};

class WindowInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  // page: the window's page, which must outlive the interceptor's use.
  WindowInterceptor(const RequestRule* rule, BrowserPage* page);

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  const RequestRule* rule_;
  BrowserPage* page_;
};
