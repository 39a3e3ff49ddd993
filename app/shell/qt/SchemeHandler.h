// The handler of the custom scheme quillonap: every scheme navigation that
// the request interceptor let through (a main- or sub-frame navigation that
// is not typed Redirect, RequestRule.h), from the main frame, a frame or a
// pop-up, ends here. The navigation is failed as aborted, so the page stays
// where it is (the load ends with -3), and the command (the bytes after the
// prefix, as the browser encoded them) goes to the main-thread queue when
// the frame that navigated belongs to an allowed origin.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "app/shell/core/RequestRule.h"

class PageCommandQueue;

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  SchemeHandler(const RequestRule* rule, PageCommandQueue* queue, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const RequestRule* rule_;
  PageCommandQueue* queue_;
};
