// The deep-link service over HTTP (protocol in docs/deeplink.md): each
// session is one JSON POST of the application key, the application values and
// the link URL to the configured address; a 200 answer whose body is a JSON
// object is the session's answer. The key travels only in the body, only to
// an https address or plain http on loopback (else the session is an error
// and nothing is sent), and the request follows no redirect.
//
// One worker thread, owned by the client, makes the requests one at a time. A
// session opened while one with the same link URL and callback already waits
// joins it (it gets that request's id and answer), so activating the window
// again and again while the service is slow queues nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/deeplink/DeepLinkClient.h"

namespace pemu {

inline constexpr std::string_view kDeepLinkAddressKey = "deepLinkAddress";
inline constexpr std::string_view kDeepLinkKeyKey = "deepLinkKey";

struct RestDeepLinkOptions {
  std::string address;  // the session URL: https, or http on loopback
  std::string key;      // the application key: a secret, never logged
  DeepLinkAppInfo app = {};
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{20000};  // the whole request
};

class RestDeepLinkClient : public DeepLinkClient {
 public:
  explicit RestDeepLinkClient(RestDeepLinkOptions options);
  ~RestDeepLinkClient() override;  // Close()

  int OpenSession(const std::string& linkUrl, DeepLinkCallback* callback) override;
  void Close() override;

  // The request body of a session (compact JSON).
  static std::string SessionBody(const RestDeepLinkOptions& options, const std::string& linkUrl);

 private:
  struct Request {
    int id = 0;
    std::string linkUrl;
    DeepLinkCallback* callback = nullptr;
  };

  void Run();
  void Send(const Request& request);

  const RestDeepLinkOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> waiting_;
  int nextId_ = 1;
  bool closed_ = false;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

// The client of the deepLinkAddress and deepLinkKey settings; null when no
// address is set (no sessions are opened then).
std::unique_ptr<DeepLinkClient> MakeDeepLinkClientFromSettings();

}  // namespace pemu
