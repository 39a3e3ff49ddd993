// The profile's request interceptor: it vouches for the lesson page to the
// local servers. A script that a document of an allowed origin requests from
// http://localhost:<HPort> or https://localhost:<HSPort> gets this run's page
// secret in a header (OriginPolicy::VouchesFor); the servers serve such a
// request although it carries no Origin (a JSONP <script src>). Images,
// stylesheets, fonts and media never get it: a stylesheet of another site
// that the page links asks for its url() images in the page's name.
// Chromium does not send the header again on a request that followed a
// redirect, so another site's 302 to the ports gains nothing from it.
// It also tells the command scheme's rule (SchemeRedirects.h) of the frames'
// navigation requests and of the scheme requests it sees typed Redirect.
#pragma once

#include <string>

#include <QWebEngineUrlRequestInterceptor>

#include "app/shell/core/ChannelPolicy.h"

class SchemeRedirects;

struct LocalPorts {
  int http = 0;   // HPort; 0: none
  int https = 0;  // HSPort; 0: none
};

class PageRequestInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  PageRequestInterceptor(OriginPolicy policy, LocalPorts ports, std::string pageSecret,
                         SchemeRedirects* redirects, QObject* parent = nullptr);

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  const OriginPolicy policy_;
  const LocalPorts ports_;
  const QByteArray secret_;
  SchemeRedirects* redirects_;
};
