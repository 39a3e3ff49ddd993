// The browser's request interceptors, thin glue over RequestRule.h.
//
// PageRequestInterceptor, the profile's, sees every request of every page
// and worker: it blocks the command scheme's requests that are no frame
// navigation or that Qt types Redirect, and the requests to the local ports
// that no page script makes (images, fonts, documents...); it adds this run's
// page secret to the scripts an allowed page asks of the ports (JSONP), which
// the servers serve although they carry no Origin. Chromium does not send the
// header again on a request that followed a redirect, so another site's 302
// to the ports gains nothing from it.
//
// PageRequestInterceptor also keeps documents of other origins from loading a
// page of an allowed origin into a frame.
//
// WindowInterceptor, one per window, knows what the window shows (its
// committed page: a new window shows nothing yet): it keeps documents of other
// origins (a frame of another site) from replacing the lesson page, sending
// such a navigation to kStayUrl so that the page stays.
#pragma once

#include <string>

#include <QWebEngineUrlRequestInterceptor>

#include "app/shell/core/RequestRule.h"

class BrowserPage;
class QWebEnginePage;

// The URL of the page a window shows: its committed history entry, not the
// URL of a load still pending, which a new window already reports as its own.
std::string ShownUrl(QWebEnginePage* page);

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
