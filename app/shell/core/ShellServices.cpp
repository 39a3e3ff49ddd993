#include "app/shell/core/ShellServices.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/lesson/CacheDownload.h"
#include "app/shell/core/ChannelPolicy.h"
#include "app/shell/core/DeveloperFolder.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "platform/http/HttpClient.h"

namespace {

KivoHttpServer::HandlerFactory OrDefault(KivoHttpServer::HandlerFactory factory) {
  if (factory) return factory;
  return [](int port) { return std::make_unique<KivoCommandHandler>(port); };
}

}  // namespace

ShellServices::ShellServices(ShellServicesOptions options)
    : pageSecret_(options.http.pageSecret.empty() ? NewPageSecret() : options.http.pageSecret),
      deepLink_(std::move(options.deepLink), std::move(options.onLaunch)),
      transferGrace_(options.transferGrace) {
  RemoveStaleDownloads();  // before any command can start one
  if (const auto developer = DeveloperFolder::FromSettings()) developer->RemoveInterruptedWrites();
  const KivoHttpServer::HandlerFactory makeHandler = OrDefault(std::move(options.makeHandler));
  options.http.pageSecret = pageSecret_;
  options.https.pageSecret = pageSecret_;
  options.http.gate = &gate_;
  options.https.gate = &gate_;
  options.https.secure = true;
  http_ = std::make_unique<KivoHttpServer>(options.http, makeHandler);
  https_ = std::make_unique<KivoHttpServer>(options.https, makeHandler);
  schemeHandler_ = makeHandler(0);
  httpsCertified_ = https_->IsRunning() && EnsureSslCertificate(https_->Port(), options.certificateTool);
}

ShellServices::~ShellServices() { ShutDown(); }

int ShellServices::HttpPort() const { return http_ && http_->IsRunning() ? http_->Port() : 0; }

int ShellServices::HttpsPort() const {
  return https_ && https_->IsRunning() && httpsCertified_ ? https_->Port() : 0;
}

PageCommandHandler* ShellServices::SchemeHandler() const { return schemeHandler_.get(); }

void ShellServices::OpenGate() { gate_.Open(); }

bool ShellServices::GateOpen() const { return gate_.IsOpen(); }

bool ShellServices::TakesCommands() const { return !closed_ && gate_.IsOpen(); }

void ShellServices::Close() {
  closed_ = true;
  pemu::HttpClient::Interrupt();
  std::lock_guard lock(serversMutex_);
  for (KivoHttpServer* server : {https_.get(), http_.get()}) {
    if (server) server->Close();
  }
}

void ShellServices::StopAll() {
  for (const auto* server : {https_.get(), http_.get()}) {
    if (server && server->Handler()) server->Handler()->StopAll();
  }
  if (schemeHandler_) schemeHandler_->StopAll();
}

void ShellServices::OpenDeepLinkSession() {
  if (!shutDown_) deepLink_.Open();
}

void ShellServices::ShutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  const auto deadline = std::chrono::steady_clock::now() + transferGrace_;

  // Whatever transfer still runs at the deadline (a download in a command, an
  // upload, a service call) is stopped, so nothing holds up the exit.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_until(lock, deadline, [&] { return done; })) pemu::HttpClient::AbortAll();
  });

  deepLink_.Close();
  for (KivoHttpServer* server : {https_.get(), http_.get()}) server->Stop();
  for (PageCommandHandler* handler : {https_->Handler(), http_->Handler(), schemeHandler_.get()}) {
    if (handler == nullptr) continue;
    handler->StopAll();
    handler->FinishTransfers(deadline);
  }
  {
    std::lock_guard lock(serversMutex_);
    https_.reset();
    http_.reset();
  }
  schemeHandler_.reset();

  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
}
