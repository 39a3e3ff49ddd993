#include "app/shell/core/KivoHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/shell/core/ChannelPolicy.h"
#include "app/shell/core/CommandGate.h"
#include "app/shell/core/HandshakeCertificate.h"
#include "app/shell/core/HttpCommand.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/http/Origin.h"
#include "platform/notifier/Notifier.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 1024;

// A listening socket on address:port (0: any free port), with only
// SO_REUSEADDR: SO_REUSEPORT would let a second server share the port and
// defeat the port search. The backlog absorbs bursts of connections (the
// kernel caps it at net.core.somaxconn). -1 with *error set on failure.
int OpenListener(const char* address, int port, int* error) {
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  const int socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    *error = errno;
    return -1;
  }
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &in4->sin_addr);
    size = sizeof *in4;
  }
  if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(socket, kBacklog) != 0) {
    *error = errno;
    ::close(socket);
    return -1;
  }
  return socket;
}

int BoundPort(int socket) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return 0;
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

bool HasIpv6Loopback() {
  const int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return bound;
}

// The fields the origin rule judges a request by.
OriginPolicy::Source SourceOf(const HttpRequest& request) {
  bool repeated = false;
  const auto field = [&](std::string_view name) {
    repeated = repeated || request.HeaderCount(name) > 1;
    return request.Header(name);
  };
  OriginPolicy::Source source{.origin = field("Origin"),
                              .referer = field("Referer"),
                              .secFetchSite = field("Sec-Fetch-Site"),
                              .secFetchMode = field("Sec-Fetch-Mode"),
                              .secFetchDest = field("Sec-Fetch-Dest"),
                              .pageSecret = field(kPageSecretHeader)};
  source.repeated = repeated;
  return source;
}

// The preflight's answer, for a request Admit took as an allowed preflight.
HttpAnswer PreflightAnswer(const HttpRequest& request) {
  return {204,
          {{"Access-Control-Allow-Headers", kPageSecretHeader},
           {"Access-Control-Allow-Methods", std::string(request.Header("Access-Control-Request-Method").value_or(""))},
           {"Access-Control-Allow-Origin", std::string(request.Header("Origin").value_or(""))},
           {"Vary", "Origin"}},
          {}};
}

}  // namespace

class KivoHttpServer::Impl {
 public:
  Impl(const HttpServerOptions& options, HandlerFactory makeHandler);
  ~Impl() {
    Stop();
    connections_.reset();
    CloseListeners();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  bool IsRunning() const { return running_; }
  int Port() const { return port_; }
  PageCommandHandler* Handler() const { return handler_.get(); }
  std::size_t QueuedCommands() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void Close();
  void Stop();

 private:
  // A command waiting for the command thread.
  struct Command {
    HttpConnections::Ticket ticket = 0;
    std::wstring text;
    std::string callback;  // the GET's reply function
    HttpFields headers;    // the answer's, from the admission (the echoed origin)
  };

  // What the channel's rules make of a request, from its header fields:
  // refused with a status, an allowed preflight, or a command whose answer
  // echoes allowOrigin.
  struct Admission {
    int status = 0;  // 0: admitted
    bool preflight = false;
    std::string allowOrigin = {};
  };

  void CloseListeners();
  bool Bind(int port, int* error);
  bool BindAnyPort(int* error);
  bool SearchPort();
  Admission Admit(const HttpRequest& request) const;
  std::optional<HttpAnswer> Screen(const HttpRequest& request, HttpAnswer* begun) const;
  // One waiting command per open connection. A client that goes away frees
  // its connection while its command stays queued, so a new connection's
  // command may still find the queue full (503).
  std::size_t QueueLimit() const { return options_.connections.maxConnections; }
  bool Serve(const HttpRequest& request, HttpConnections::Ticket ticket, HttpAnswer* now);
  void RunCommands(std::stop_token stop);

  const HttpServerOptions options_;
  const OriginPolicy policy_;
  const bool ipv6_;
  int port_;
  bool running_ = false;

  std::unique_ptr<PageCommandHandler> handler_;
  HandshakeCertificate certificate_;
  std::vector<int> listeners_;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<HttpConnections> connections_;
  std::jthread commandThread_;

  mutable std::mutex mutex_;
  std::condition_variable commandReady_;
  std::deque<Command> queue_;
  bool stopping_ = false;
};

KivoHttpServer::Impl::Impl(const HttpServerOptions& options, HandlerFactory makeHandler)
    : options_(options),
      policy_(options.allowedOrigins ? *options.allowedOrigins : AllowedOriginsFromSettings()),
      ipv6_(HasIpv6Loopback()),
      port_(options.firstPort) {
  if (!SearchPort()) return;
  if (options_.secure) {
    certificate_.SetPair(CertificatePair::ForPort(port_));
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_options(tls_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    certificate_.Attach(tls_);
  }
  handler_ = makeHandler(port_);
  connections_ = std::make_unique<HttpConnections>(
      options_.connections, std::move(listeners_), tls_,
      [this](const HttpRequest& request, HttpAnswer* begun) { return Screen(request, begun); },
      [this](const HttpRequest& request, HttpConnections::Ticket ticket, HttpAnswer* now) {
        return Serve(request, ticket, now);
      });
  listeners_.clear();
  if (!connections_->Start()) {
    pemu::DiagError() << "KivoHttpServer: the connection loop did not start\n";
    return;
  }
  commandThread_ = std::jthread([this](std::stop_token stop) { RunCommands(stop); });
  running_ = true;
}

void KivoHttpServer::Impl::CloseListeners() {
  for (int listener : listeners_) ::close(listener);
  listeners_.clear();
}

bool KivoHttpServer::Impl::Bind(int port, int* error) {
  CloseListeners();
  const int v4 = OpenListener("127.0.0.1", port, error);
  if (v4 < 0) return false;
  listeners_.push_back(v4);
  if (ipv6_) {
    const int v6 = OpenListener("::1", port, error);
    if (v6 < 0) {
      CloseListeners();
      return false;
    }
    listeners_.push_back(v6);
  }
  return true;
}

bool KivoHttpServer::Impl::BindAnyPort(int* error) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    CloseListeners();
    const int v4 = OpenListener("127.0.0.1", 0, error);
    if (v4 < 0) return false;
    listeners_.push_back(v4);
    port_ = BoundPort(v4);
    if (!ipv6_) return true;
    const int v6 = OpenListener("::1", port_, error);
    if (v6 >= 0) {
      listeners_.push_back(v6);
      return true;
    }
  }
  CloseListeners();
  return false;
}

bool KivoHttpServer::Impl::SearchPort() {
  int error = 0;
  if (options_.firstPort == 0) {
    if (BindAnyPort(&error)) return true;
  } else {
    for (int i = 0; i < options_.portTries; ++i) {
      port_ = options_.firstPort + i * options_.portStep;
      if (Bind(port_, &error)) return true;
    }
  }
  pemu::ShowMessageBox({.text = "HttpAddUrl failed with " + std::to_string(error),
                        .icon = pemu::BoxIcon::kWarning});
  return false;
}

// The Host, method and origin rules, and which OPTIONS is a preflight.
KivoHttpServer::Impl::Admission KivoHttpServer::Impl::Admit(const HttpRequest& request) const {
  const bool oneLoopbackHost =
      request.HeaderCount("Host") == 1 && pemu::IsLocalServerHost(*request.Header("Host"), port_);
  if (request.method == "OPTIONS" && oneLoopbackHost &&
      policy_.AllowsPreflight(SourceOf(request), request.Header("Access-Control-Request-Method"),
                              request.Header("Access-Control-Request-Headers"))) {
    return {.preflight = true};
  }
  if (request.method != "GET" && request.method != "POST") return {.status = 503};
  if (!oneLoopbackHost) return {.status = 400};
  OriginPolicy::Decision decision = policy_.Check(SourceOf(request), options_.pageSecret);
  if (!decision.allowed) return {.status = 403};
  return {.allowOrigin = std::move(decision.allowOrigin)};
}

// Loop thread, before a body is read: the request's one admission. A refused
// request is answered at once; another method's 503 says "Not Implemented",
// as it always has to pages. An admitted one's answer is begun for Serve: a
// preflight's whole answer, or the origin a command's answer echoes.
std::optional<HttpAnswer> KivoHttpServer::Impl::Screen(const HttpRequest& request, HttpAnswer* begun) const {
  Admission admission = Admit(request);
  if (admission.status != 0) {
    HttpAnswer refusal{admission.status, {}, {}};
    if (admission.status == 503) refusal.reason = "Not Implemented";
    return refusal;
  }
  if (admission.preflight) {
    *begun = PreflightAnswer(request);
  } else if (!admission.allowOrigin.empty()) {
    begun->headers.emplace_back("Access-Control-Allow-Origin", std::move(admission.allowOrigin));
  }
  return std::nullopt;
}

// Loop thread, with the answer Screen began: answers a preflight, a bad
// reply-function name or a full queue at once; queues any other command for
// the command thread.
bool KivoHttpServer::Impl::Serve(const HttpRequest& request, HttpConnections::Ticket ticket, HttpAnswer* now) {
  if (now->status != 0) return true;  // the preflight's answer, whole
  Command command;
  command.ticket = ticket;
  command.headers = std::exchange(now->headers, {});
  if (request.method == "GET") {
    GetCommand split = SplitGetTarget(request.target);
    if (!IsPlainCallbackName(split.callback)) {
      now->status = 400;
      return true;
    }
    command.callback = std::move(split.callback);
    command.text = pemu::Utf8ToWide(split.command);
  } else {
    command.text = pemu::Utf8ToWide(request.body.substr(0, request.body.find('\0')));
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queue_.size() < QueueLimit()) {
      queue_.push_back(std::move(command));
      commandReady_.notify_one();
      return false;
    }
  }
  now->status = 503;
  return true;
}

// The command thread: each command in turn, its answer handed back to the
// loop, which holds it until the handler's delay has passed.
void KivoHttpServer::Impl::RunCommands(std::stop_token stop) {
  if (options_.gate && !options_.gate->WaitOpen(stop)) return;
  for (;;) {
    Command command;
    {
      std::unique_lock lock(mutex_);
      commandReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    std::int32_t delay = 0;
    const std::wstring reply = handler_->HandleCommand(std::move(command.text), &delay);
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(std::max(delay, 0));
    HttpAnswer answer{200, std::move(command.headers), WrapReply(command.callback, pemu::WideToUtf8(reply))};
    answer.headers.emplace_back("Content-Type", "text/html");
    answer.headers.emplace_back("Vary", "Origin");
    connections_->Answer(command.ticket, std::move(answer), due);
  }
}

void KivoHttpServer::Impl::Close() {
  std::deque<Command> waiting;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting.swap(queue_);
  }
  commandReady_.notify_all();
  if (!connections_) return;
  for (const Command& command : waiting) connections_->Answer(command.ticket, HttpAnswer{503, {}, {}});
  connections_->SendHeldAnswers();
}

void KivoHttpServer::Impl::Stop() {
  if (!running_) return;
  running_ = false;
  handler_->StopAll();
  Close();
  connections_->Stop();
  commandThread_.request_stop();
  if (commandThread_.joinable()) commandThread_.join();
}

KivoHttpServer::KivoHttpServer(const HttpServerOptions& options, HandlerFactory makeHandler)
    : impl_(std::make_unique<Impl>(options, std::move(makeHandler))) {}

KivoHttpServer::~KivoHttpServer() = default;

bool KivoHttpServer::IsRunning() const { return impl_->IsRunning(); }
int KivoHttpServer::Port() const { return impl_->Port(); }
PageCommandHandler* KivoHttpServer::Handler() const { return impl_->Handler(); }
std::size_t KivoHttpServer::QueuedCommands() const { return impl_->QueuedCommands(); }
void KivoHttpServer::Close() { impl_->Close(); }
void KivoHttpServer::Stop() { impl_->Stop(); }
