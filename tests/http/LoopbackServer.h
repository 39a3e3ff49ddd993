// A cpp-httplib server on 127.0.0.1 and a port the system picks, plain or
// TLS, started and stopped by the test. Handlers that hold a reply back wait
// on Held(), which the server releases before it stops, so nothing hangs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given certificate chain and key (PEM files).
  LoopbackServer(const std::string& certificate, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("cannot load " + certificate);
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds and starts serving; call after the handlers are set. host is
  // 127.0.0.1 or ::1.
  void Start(const std::string& scheme = "http", const std::string& host = "127.0.0.1") {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + host);
    // The socket listens from here on; connections wait until the loop accepts.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it (bounded).
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    base_ = scheme + "://" + (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port_);
  }

  void Stop() {
    Release();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return base_ + path; }

  // Waits until the server is released, for at most limit; true when released.
  bool Held(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return released_cv_.wait_for(lock, limit, [this] { return released_; });
  }
  bool Released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};
