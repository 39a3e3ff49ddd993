// The handler of the custom scheme quillonap: every navigation to
// "quillonap:<command>", from the main frame, a frame or a pop-up, ends here.
// The navigation is failed as aborted, so the page stays where it is (the load
// ends with -3), and the command (the bytes after the prefix, as the browser
// encoded them) goes to the main-thread queue, but only when the frame that
// navigated belongs to an allowed origin (the allowedOrigins setting, else the
// lesson server's origin), and never when a document or server of another
// origin took part in the navigation that brought it (SchemeRedirects.h: a
// frame of another site inside the lesson page, or a lesson frame's client
// redirect through another site, has the page as its initiator): other pages
// can reach the file and upload commands no more than over the local servers.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "app/shell/core/ChannelPolicy.h"

class PageCommandQueue;
class SchemeRedirects;

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  SchemeHandler(OriginPolicy policy, PageCommandQueue* queue, SchemeRedirects* redirects,
                QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  OriginPolicy policy_;
  PageCommandQueue* queue_;
  SchemeRedirects* redirects_;
};
