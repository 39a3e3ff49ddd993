// The browser view's channels and services, without the browser: the command
// gate, the two local servers with their handlers, the custom scheme's own
// handler (port 0), the secure server's certificate, the deep-link session
// and this run's page secret (ChannelPolicy.h), which both servers accept and
// the browser's request interceptor adds; and their ordered shut-down.
//
//   ShellServices services({.deepLink = pemu::MakeDeepLinkClientFromSettings(),
//                           .onLaunch = ...});
//   home.httpPort = services.HttpPort();     // 0 when the server did not start
//   home.httpsPort = services.HttpsPort();   // 0: no HSPort
//   UpdateEngineModels(...);
//   services.OpenGate();
//   ...
//   services.ShutDown();  // when the window closes
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/shell/core/CommandGate.h"
#include "app/shell/core/DeepLinkSession.h"
#include "app/shell/core/KivoHttpServer.h"
#include "app/shell/core/SslCertificate.h"

struct ShellServicesOptions {
  HttpServerOptions http = {.firstPort = kHttpFirstPort};
  HttpServerOptions https = {.firstPort = kHttpsFirstPort, .secure = true};
  KivoHttpServer::HandlerFactory makeHandler = nullptr;  // null: KivoCommandHandler
  std::unique_ptr<pemu::DeepLinkClient> deepLink = nullptr;  // null: no deep-link sessions
  DeepLinkSession::LaunchHandler onLaunch = nullptr;        // on the deep-link worker
  CertificateToolOptions certificateTool = {};
  // How long shut-down lets transfers in flight (uploads, downloads, service
  // calls) go on before it stops them.
  std::chrono::milliseconds transferGrace{5000};
};

class ShellServices {
 public:
  // Removes what interrupted downloads and WriteFiles of an earlier run left, starts both
  // servers (their commands wait at the closed gate), makes the scheme's
  // handler and makes sure the secure server has its certificate.
  explicit ShellServices(ShellServicesOptions options);
  ~ShellServices();  // ShutDown()
  ShellServices(const ShellServices&) = delete;
  ShellServices& operator=(const ShellServices&) = delete;

  int HttpPort() const;   // the plain server's port; 0 when it did not start
  int HttpsPort() const;  // the secure server's port; 0 when it did not start or has no certificate
  PageCommandHandler* SchemeHandler() const;  // null after shut-down
  // The servers' page secret: options.http.pageSecret when the caller gave
  // one, else a new random one (NewPageSecret). Never logged or shown to a
  // page.
  const std::string& PageSecret() const { return pageSecret_; }

  void OpenGate();
  bool GateOpen() const;
  // The gate is open and Close() has not been called: a channel may run a
  // command now.
  bool TakesCommands() const;

  // The tool bar's stop: playback, recording and sound effects of every
  // handler that exists (a server that did not start has none).
  void StopAll();

  void OpenDeepLinkSession();

  // Shut-down's first step, safe from any thread (the termination signal's,
  // while the main thread may be running a command): no channel takes
  // another command (the servers answer 503, TakesCommands() turns false)
  // and every transfer in flight is stopped for good, so a command waiting
  // for one returns at once with its failure reply. Uploads of the
  // learner's takes, which no command waits for, go on until ShutDown()
  // stops them.
  void Close();

  // In this order: the deep-link session's request is stopped and its worker
  // joined; both servers stop listening and join their threads (the command
  // in hand finishes); every handler stops its playback and recording, lets
  // its uploads go on until transferGrace has passed since the shut-down
  // began, and is destroyed. Transfers still running then are stopped for
  // good (HttpClient::AbortAll). Runs once; later calls return at once.
  void ShutDown();

 private:
  CommandGate gate_;
  std::unique_ptr<KivoHttpServer> http_;
  std::unique_ptr<KivoHttpServer> https_;
  std::unique_ptr<PageCommandHandler> schemeHandler_;
  std::string pageSecret_;
  DeepLinkSession deepLink_;
  std::chrono::milliseconds transferGrace_;
  bool httpsCertified_ = false;
  bool shutDown_ = false;
  std::atomic<bool> closed_{false};
  std::mutex serversMutex_;  // Close() against ShutDown() destroying the servers
};
