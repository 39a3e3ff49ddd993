#include "app/shell/core/DeepLinkSession.h"

#include "app/shell/core/LaunchArguments.h"
#include "platform/base/Diagnostics.h"

DeepLinkSession::DeepLinkSession(std::unique_ptr<pemu::DeepLinkClient> client, LaunchHandler onLaunch)
    : client_(std::move(client)), onLaunch_(std::move(onLaunch)) {}

DeepLinkSession::~DeepLinkSession() { Close(); }

void DeepLinkSession::Open() {
  if (client_) client_->OpenSession("", this);
}

void DeepLinkSession::Close() {
  if (client_) client_->Close();
}

void DeepLinkSession::OnSuccess(int requestId, const std::string& reply) {
  pemu::DiagOutput() << "Deep link: success for ID " << requestId << "\n";
  if (const std::optional<std::string> arguments = LaunchArgumentsFromReply(reply)) {
    if (onLaunch_) onLaunch_(*arguments);
  }
}

void DeepLinkSession::OnError(int requestId, int code, const std::string& message) {
  pemu::DiagError() << "Deep link: error for ID " << requestId << ": (" << code << ") " << message << "\n";
}

void DeepLinkSession::OnStatus(int requestId, int code, const std::string& message) {
  pemu::DiagOutput() << "Deep link: status for ID " << requestId << ": (" << code << ") " << message
                     << "\n";
}
