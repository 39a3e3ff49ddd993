// A local HTTP or HTTPS server that carries the lesson page's commands to a
// command handler. It listens on 127.0.0.1 and ::1 (where the machine has it)
// on one port: the first free one of firstPort, firstPort + 7, ... (nine
// tries). Two threads serve it. The event-loop thread (HttpConnections.h)
// reads and checks the requests, answers refusals and preflights itself,
// queues each command and holds each command's answer until the handler's
// delay has passed since the command was handled. The command thread runs
// the handler on the commands one at a time, in the order they arrived, and
// hands each reply back to the loop. A delayed answer therefore blocks
// neither the command thread nor anything else.
//
// What a request must satisfy besides the limits of HttpConnections.h (else
// the status given): method GET or POST (503 "Not Implemented", before any
// body is read); Host naming this server (400); an allowed origin (403, see
// ChannelPolicy.h); a plain reply-function name (400).
// The answer is 200, Content-Type text/html, the body of HttpCommand.h, and
// Access-Control-Allow-Origin echoing an allowed Origin header. Commands
// that come after Close() are answered 503 "Service Unavailable".
// One OPTIONS is answered: the CORS preflight of the page's CORS-mode scripts
// (OriginPolicy::AllowsPreflight), 204 with the Origin echoed, the method
// and the page secret's header allowed; it runs no command. Any other
// OPTIONS is 503 "Not Implemented" like other methods.
//
// A secure server reads its certificate pair (CertificatePair::ForPort of the
// bound port) at each handshake; EnsureSslCertificate makes the pair.
//
//   CommandGate gate;
//   auto make = [](int port) { return std::make_unique<KivoCommandHandler>(port); };
//   KivoHttpServer http({.firstPort = kHttpFirstPort, .gate = &gate}, make);
//   KivoHttpServer https({.firstPort = kHttpsFirstPort, .secure = true, .gate = &gate}, make);
//   if (https.IsRunning() && EnsureSslCertificate(https.Port())) ...
//   gate.Open();                     // once the engine's models are loaded
//   http.Handler()->StopAll();       // tool bar commands
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/core/HttpConnections.h"
#include "app/shell/core/PageCommandHandler.h"

class CommandGate;

// The first ports of the plain and the secure server's sequences.
inline constexpr int kHttpFirstPort = 50175;
inline constexpr int kHttpsFirstPort = 50180;

struct HttpServerOptions {
  int firstPort = kHttpFirstPort;  // 0: any free port (tests)
  bool secure = false;
  int portTries = 9;
  int portStep = 7;
  // Limits and deadlines of the requests. The command queue holds
  // connections.maxConnections commands, one per open connection; as a client
  // that goes away leaves its command queued, a command may still find the
  // queue full and be answered 503 "Service Unavailable".
  HttpConnectionOptions connections = {};
  CommandGate* gate = nullptr;             // commands wait until it opens; null: none
  // Origins whose pages may send commands; nullopt: the settings' list.
  std::optional<std::vector<std::string>> allowedOrigins = std::nullopt;
  // This run's page secret (ChannelPolicy.h); empty: none is accepted.
  std::string pageSecret = {};
};

class KivoHttpServer {
 public:
  // Makes the handler once the port is bound.
  using HandlerFactory = std::function<std::unique_ptr<PageCommandHandler>(int port)>;

  // Starts the server. When no port of the sequence can be had it shows a
  // message box and does not run (no handler, no thread).
  KivoHttpServer(const HttpServerOptions& options, HandlerFactory makeHandler);
  ~KivoHttpServer();  // Stop()
  KivoHttpServer(const KivoHttpServer&) = delete;
  KivoHttpServer& operator=(const KivoHttpServer&) = delete;

  bool IsRunning() const;
  // The bound port; after a failed start, the last port tried.
  int Port() const;
  // The server's handler; null when the server did not start.
  PageCommandHandler* Handler() const;
  // Commands waiting for the command thread (for tests and diagnostics).
  std::size_t QueuedCommands() const;

  // Stops taking commands, from any thread (shut-down's first step): the
  // command in hand finishes, the waiting ones and every later one are
  // answered 503, held answers are sent at once. Stop() does the rest.
  void Close();
  // Stops the handler's playback and recording, stops listening, lets the
  // command in hand finish, answers the waiting ones 503 and joins every
  // thread. Held answers are sent at once.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
