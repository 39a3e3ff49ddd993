// The profile's request interceptor: it vouches for the lesson page to the
// local servers. A script or image that a document of an allowed origin
// requests from http://localhost:<HPort> or https://localhost:<HSPort> gets
// this run's page secret in a header (OriginPolicy::VouchesFor); the servers
// serve such a request although it carries no Origin (a JSONP <script src>).
// Chromium does not send the header again on a request that followed a
// redirect, so another site's 302 to the ports gains nothing from it.
// It also notes for the command scheme which of its navigations a script of
// the frame's own document made while loading (SchemeRedirects.h).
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
