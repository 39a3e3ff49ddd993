// The deep-link attribution service as the browser view uses it. Opening a
// session returns at once; the service's answer comes later through the
// callback, on the client's own worker thread.
//
//   client->OpenSession("", &callback);  // OnSuccess(id, reply) on the worker
//   client->Close();                     // shut-down: no callback after it
#pragma once

#include <string>

namespace pemu {

// The application values sent with every session request.
struct DeepLinkAppInfo {
  std::string appVersion = "1.0";
  std::string country = "US";
  std::string environment = "FULL_APP";
  std::string language = "en";
};

class DeepLinkCallback {
 public:
  virtual ~DeepLinkCallback() = default;
  // The service's answer, the text of a JSON object.
  virtual void OnSuccess(int requestId, const std::string& reply) = 0;
  // The request failed: code is the HTTP status, or -1 when none came.
  virtual void OnError(int requestId, int code, const std::string& message) = 0;
  virtual void OnStatus(int requestId, int code, const std::string& message) = 0;
};

class DeepLinkClient {
 public:
  virtual ~DeepLinkClient() = default;
  // Asks for the session of linkUrl (empty: this installation's). The
  // callback must stay alive until Close() returns. Returns the request's id.
  virtual int OpenSession(const std::string& linkUrl, DeepLinkCallback* callback) = 0;
  // Stops the request in flight, drops the waiting one and joins the worker;
  // no callback runs once it has returned, and later sessions fail at once.
  virtual void Close() = 0;
};

}  // namespace pemu
