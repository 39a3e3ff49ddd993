// The browser view's side of the deep-link service: it opens sessions and
// turns an answer with launch data into the launch arguments of the page
// (LaunchArguments.h). Answers arrive on the client's worker thread, so the
// view gives a function that carries the arguments over to its own thread;
// errors and status reports are only written to the diagnostics.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/deeplink/DeepLinkClient.h"

class DeepLinkSession : public pemu::DeepLinkCallback {
 public:
  using LaunchHandler = std::function<void(const std::string& launchArguments)>;

  // client may be null (no deep-link service set up): sessions do nothing.
  DeepLinkSession(std::unique_ptr<pemu::DeepLinkClient> client, LaunchHandler onLaunch);
  ~DeepLinkSession() override;  // Close()

  void Open();
  // Stops the request in flight and joins the client's worker.
  void Close();

  void OnSuccess(int requestId, const std::string& reply) override;
  void OnError(int requestId, int code, const std::string& message) override;
  void OnStatus(int requestId, int code, const std::string& message) override;

 private:
  std::unique_ptr<pemu::DeepLinkClient> client_;
  LaunchHandler onLaunch_;
};
