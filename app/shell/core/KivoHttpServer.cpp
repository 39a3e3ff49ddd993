#include "app/shell/core/KivoHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <stop_token>
#include <thread>

#include <httplib.h>

#include "app/shell/core/ChannelPolicy.h"
#include "app/shell/core/CommandGate.h"
#include "app/shell/core/HandshakeCertificate.h"
#include "app/shell/core/HttpCommand.h"
#include "app/shell/core/HttpConnections.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/WorkerPool.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/notifier/Notifier.h"

namespace {

using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;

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

std::optional<std::string_view> Header(const Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  // The value lives in the request, which outlives every use of the view.
  auto found = request.headers.find(name);
  return std::string_view(found->second);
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
  struct Job {
    std::wstring command;
    std::string reply;  // UTF-8
    Clock::time_point due;
    bool taken = false;
    bool done = false;
  };

  void CloseListeners();
  bool Bind(int port, int* error);
  bool BindAnyPort(int* error);
  bool SearchPort();
  OriginPolicy::Decision Vouched(const Request& request) const;
  bool IsPreflight(const Request& request) const;
  int Screen(const Request& request) const;
  void AnswerPreflight(const Request& request, Response& response);
  void Serve(const Request& request, Response& response, bool get);
  std::shared_ptr<Job> Submit(std::wstring command);
  bool AwaitAnswer(const std::shared_ptr<Job>& job);
  void RunCommands(std::stop_token stop);

  const HttpServerOptions options_;
  const OriginPolicy policy_;
  const bool ipv6_;
  int port_;
  bool running_ = false;

  std::unique_ptr<PageCommandHandler> handler_;
  HandshakeCertificate certificate_;
  WorkerPool pool_;
  std::vector<int> listeners_;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<HttpConnections> connections_;
  std::jthread commandThread_;

  mutable std::mutex mutex_;
  std::condition_variable commandReady_;
  std::condition_variable answerReady_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
};

KivoHttpServer::Impl::Impl(const HttpServerOptions& options, HandlerFactory makeHandler)
    : options_(options),
      policy_(options.allowedOrigins ? *options.allowedOrigins : AllowedOriginsFromSettings()),
      ipv6_(HasIpv6Loopback()),
      port_(options.firstPort),
      pool_(options.maxWorkers) {
  if (!SearchPort()) return;
  if (options_.secure) {
    certificate_.SetPair(CertificatePair::ForPort(port_));
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_options(tls_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    certificate_.Attach(tls_);
  }
  handler_ = makeHandler(port_);
  HttpConnectionOptions connectionOptions;
  connectionOptions.maxBodyBytes = options_.maxBodyBytes;
  connectionOptions.maxConnections = options_.maxConnections;
  connectionOptions.requestTime = options_.requestTime;
  connections_ = std::make_unique<HttpConnections>(
      connectionOptions, std::move(listeners_), tls_, &pool_,
      [this](const Request& request) { return Screen(request); },
      [this](const Request& request, Response& response) { Serve(request, response, request.method == "GET"); });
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

OriginPolicy::Decision KivoHttpServer::Impl::Vouched(const Request& request) const {
  return policy_.Check({.origin = Header(request, "Origin"),
                        .referer = Header(request, "Referer"),
                        .secFetchSite = Header(request, "Sec-Fetch-Site"),
                        .secFetchMode = Header(request, "Sec-Fetch-Mode"),
                        .pageSecret = Header(request, kPageSecretHeader)},
                       options_.pageSecret);
}

bool KivoHttpServer::Impl::IsPreflight(const Request& request) const {
  return request.method == "OPTIONS" && request.get_header_value_count("Host") == 1 &&
         IsLoopbackHost(request.get_header_value("Host"), port_) &&
         policy_.AllowsPreflight(Header(request, "Origin"), Header(request, "Access-Control-Request-Method"),
                                 Header(request, "Access-Control-Request-Headers"));
}

int KivoHttpServer::Impl::Screen(const Request& request) const {
  if (IsPreflight(request)) return 0;
  if (request.method != "GET" && request.method != "POST") return 503;
  if (request.get_header_value_count("Host") != 1 ||
      !IsLoopbackHost(request.get_header_value("Host"), port_)) {
    return 400;
  }
  if (!Vouched(request).allowed) return 403;
  return 0;
}

void KivoHttpServer::Impl::Serve(const Request& request, Response& response, bool get) {
  if (request.method == "OPTIONS") {
    AnswerPreflight(request, response);
    return;
  }
  std::string callback;
  std::string command;
  if (get) {
    GetCommand split = SplitGetTarget(request.target);
    if (!IsPlainCallbackName(split.callback)) {
      response.status = 400;
      return;
    }
    callback = std::move(split.callback);
    command = std::move(split.command);
  } else {
    command = request.body.substr(0, request.body.find('\0'));
  }
  std::shared_ptr<Job> job = Submit(pemu::Utf8ToWide(command));
  if (!job || !AwaitAnswer(job)) {
    response.status = 503;
    return;
  }
  response.status = 200;
  response.set_content(WrapReply(callback, job->reply), "text/html");
  const auto decision = Vouched(request);
  if (!decision.allowOrigin.empty()) {
    response.set_header("Access-Control-Allow-Origin", decision.allowOrigin);
  }
  response.set_header("Vary", "Origin");
}

// The page's CORS-mode scripts carry the page secret, a header the browser
// asks leave for first; Screen let through only preflights it may have.
void KivoHttpServer::Impl::AnswerPreflight(const Request& request, Response& response) {
  response.status = 204;
  response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
  response.set_header("Access-Control-Allow-Methods", request.get_header_value("Access-Control-Request-Method"));
  response.set_header("Access-Control-Allow-Headers", kPageSecretHeader);
  response.set_header("Vary", "Origin");
}

std::shared_ptr<KivoHttpServer::Impl::Job> KivoHttpServer::Impl::Submit(std::wstring command) {
  auto job = std::make_shared<Job>();
  job->command = std::move(command);
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.queueLimit) return nullptr;
    queue_.push_back(job);
  }
  commandReady_.notify_one();
  return job;
}

// Waits until the command has been handled and its answer is due; false when
// the server stopped before the command was taken.
bool KivoHttpServer::Impl::AwaitAnswer(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(mutex_);
  answerReady_.wait(lock, [&] { return job->done || (stopping_ && !job->taken); });
  if (!job->done) return false;
  answerReady_.wait_until(lock, job->due, [&] { return stopping_; });
  return true;
}

void KivoHttpServer::Impl::RunCommands(std::stop_token stop) {
  if (options_.gate && !options_.gate->WaitOpen(stop)) return;
  std::unique_lock lock(mutex_);
  for (;;) {
    commandReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->taken = true;
    lock.unlock();

    std::int32_t delay = 0;
    const std::wstring reply = handler_->HandleCommand(job->command, &delay);
    std::string replyUtf8 = pemu::WideToUtf8(reply);
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(std::max(delay, 0));

    lock.lock();
    job->reply = std::move(replyUtf8);
    job->due = due;
    job->done = true;
    answerReady_.notify_all();
  }
}

void KivoHttpServer::Impl::Close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  commandReady_.notify_all();
  answerReady_.notify_all();
}

void KivoHttpServer::Impl::Stop() {
  if (!running_) return;
  running_ = false;
  handler_->StopAll();
  Close();
  connections_->Stop();
  commandThread_.request_stop();
  if (commandThread_.joinable()) commandThread_.join();
  pool_.Shutdown();
}

KivoHttpServer::KivoHttpServer(const HttpServerOptions& options)
    : KivoHttpServer(options, [](int port) { return std::make_unique<KivoCommandHandler>(port); }) {}

KivoHttpServer::KivoHttpServer(const HttpServerOptions& options, HandlerFactory makeHandler)
    : impl_(std::make_unique<Impl>(options, std::move(makeHandler))) {}

KivoHttpServer::~KivoHttpServer() = default;

bool KivoHttpServer::IsRunning() const { return impl_->IsRunning(); }
int KivoHttpServer::Port() const { return impl_->Port(); }
PageCommandHandler* KivoHttpServer::Handler() const { return impl_->Handler(); }
std::size_t KivoHttpServer::QueuedCommands() const { return impl_->QueuedCommands(); }
void KivoHttpServer::Close() { impl_->Close(); }
void KivoHttpServer::Stop() { impl_->Stop(); }
