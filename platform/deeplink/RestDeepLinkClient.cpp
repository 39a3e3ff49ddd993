/*
 * Passes sessions from calling threads to one worker and reports results through callbacks.
 * OpenSession queues under mutex_, Run takes requests out in order, and Send does the HTTP
 * exchange with the lock released, so a slow service does not block callers.
 */
#include "platform/deeplink/RestDeepLinkClient.h"

#include <nlohmann/json.hpp>

#include "platform/http/HttpClient.h"
#include "platform/http/HttpUrl.h"
#include "platform/http/Origin.h"
#include "platform/settings/Settings.h"

namespace pemu {
namespace {

// The key may travel only where no one on the way can read it: https, or
// plain http to a name of this machine's own servers.
bool KeepsTheKeyPrivate(std::string_view address) {
  const std::optional<HttpUrl> url = ParseHttpUrl(address);
  if (!url) return false;
  return url->scheme == "https" || IsLocalServerName(url->host);
}

}  // namespace

// The thread starts using the other members at once, so worker_ must stay the last member
// declared.
RestDeepLinkClient::RestDeepLinkClient(RestDeepLinkOptions options)
    : options_(std::move(options)), worker_([this] { Run(); }) {}

RestDeepLinkClient::~RestDeepLinkClient() { Close(); }

std::string RestDeepLinkClient::SessionBody(const RestDeepLinkOptions& options,
                                            const std::string& linkUrl) {
  const nlohmann::json body = {
      {"key", options.key},
      {"app_version", options.app.appVersion},
      {"country", options.app.country},
      {"environment", options.app.environment},
      {"language", options.app.language},
      {"link_url", linkUrl},
  };
  // Invalid UTF-8 is replaced instead of making dump throw, since an exception leaving the worker
  // thread would end the program.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int RestDeepLinkClient::OpenSession(const std::string& linkUrl, DeepLinkCallback* callback) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // The id is drawn before the duplicate check, so a session that joins a waiting one leaves a
    // gap in the numbering.
    id = nextId_++;
    if (!closed_) {
      // Only waiting requests are compared. The one in flight has left the queue, so an equal
      // session is queued again.
      for (const Request& waiting : waiting_) {
        if (waiting.linkUrl == linkUrl && waiting.callback == callback) return waiting.id;
      }
      waiting_.push_back({id, linkUrl, callback});
      wake_.notify_one();
      return id;
    }
  }
  // Runs on the caller's thread after the lock is released, so the callback may call back into the
  // client without deadlock.
  if (callback) callback->OnError(id, -1, "The deep-link client is closed");
  return id;
}

void RestDeepLinkClient::Close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    closed_ = true;
    waiting_.clear();
  }
  cancel_ = true;
  wake_.notify_all();
  // A callback already running finishes before join returns. Close must not be called from a
  // callback on the worker, as a thread cannot join itself.
  if (worker_.joinable()) worker_.join();
}

void RestDeepLinkClient::Run() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
      if (closed_) return;
      request = std::move(waiting_.front());
      waiting_.pop_front();
    }
    Send(request);
  }
}

void RestDeepLinkClient::Send(const Request& request) {
  if (!KeepsTheKeyPrivate(options_.address)) {
    if (request.callback) {
      request.callback->OnError(request.id, -1, "The deep-link address is neither https nor loopback http");
    }
    return;
  }
  HttpOptions http;
  http.headers = {"Accept: application/json"};
  http.followRedirects = false;  // the body carries the key
  http.connectTimeout = options_.connectTimeout;
  http.totalTimeout = options_.timeout;
  http.maxBodyBytes = 1 << 20;
  http.cancel = &cancel_;
  const HttpResponse response =
      HttpClient::Post(options_.address, "application/json", SessionBody(options_, request.linkUrl), http);
  // After a cancel the result is dropped silently, without OnError.
  if (cancel_ || request.callback == nullptr) return;
  if (!response.ok() || response.status != 200) {
    request.callback->OnError(request.id, response.error.empty() ? response.status : -1,
                              response.error.empty() ? "The service answered with status " +
                                                           std::to_string(response.status)
                                                     : response.error);
    return;
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below rejects as well.
  const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  if (!reply.is_object()) {
    request.callback->OnError(request.id, response.status, "The service's answer is not a JSON object");
    return;
  }
  request.callback->OnSuccess(request.id, response.body);
}

std::unique_ptr<DeepLinkClient> MakeDeepLinkClientFromSettings() {
  RestDeepLinkOptions options;
  options.address = Settings::GetString(kDeepLinkAddressKey);
  if (options.address.empty()) return nullptr;
  options.key = Settings::GetString(kDeepLinkKeyKey);
  return std::make_unique<RestDeepLinkClient>(std::move(options));
}

}  // namespace pemu
