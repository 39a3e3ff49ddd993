// Test helpers for the local servers: a command handler that records what it
// is given, and a raw client over a loopback socket for requests that a
// client library would not send (bad Host, long lines, odd methods, pieces,
// half-closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/core/KivoHttpServer.h"

// Replies "<R>" + command + "</R>" unless told otherwise; can hold commands
// back until released.
class FakeHandler : public PageCommandHandler {
 public:
  struct Answer {
    std::wstring reply;
    std::int32_t delayMs = 0;
  };
  using Script = std::function<Answer(const std::wstring& command)>;

  explicit FakeHandler(Script script = nullptr) : script_(std::move(script)) {}

  std::wstring HandleCommand(std::wstring command, std::int32_t* delayMs) override {
    std::unique_lock lock(mutex_);
    commands_.push_back(command);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    lock.unlock();
    Answer answer = script_ ? script_(command) : Answer{L"<R>" + command + L"</R>", 0};
    *delayMs = answer.delayMs;
    return answer.reply;
  }
  void StopAll() override {
    std::lock_guard lock(mutex_);
    ++stopAllCalls_;
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  // Waits (at most 10 s) until n commands have arrived.
  bool WaitForCommands(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commands_.size() >= n; });
  }
  std::vector<std::wstring> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int stopAllCalls() const {
    std::lock_guard lock(mutex_);
    return stopAllCalls_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::wstring> commands_;
  bool holding_ = false;
  int stopAllCalls_ = 0;
};

// The address 127.0.0.1:port.
inline sockaddr_in LoopbackV4(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// True once text holds a whole response (headers and Content-Length bytes).
inline bool IsWholeResponse(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  const size_t field = text.find("Content-Length: ");
  if (field != std::string::npos && field < end) length = std::stoul(text.substr(field + 16));
  return text.size() >= end + 4 + length;
}

// One client connection to a local server, as a raw socket: for requests
// and endings that a client library would not make (bad heads, pieces,
// half-closes, resets).
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawClient(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address = LoopbackV4(port);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseSending() { ::shutdown(fd_, SHUT_WR); }
  // Ends both directions: a thread blocked in Send or Receive returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  // One blocking read whose bytes are dropped; 0 at the end, negative on
  // failure. Another thread may Send meanwhile.
  ssize_t Receive(std::size_t most) {
    std::vector<char> buffer(most);
    return ::recv(fd_, buffer.data(), buffer.size(), 0);
  }
  // Closes with a reset, as a client that gave up does.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // Reads until `done` holds for what was read, the server closes, or limit
  // passes (a signal does not cut the wait short).
  template <typename Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const Clock::time_point end = Clock::now() + limit;
    char buffer[4096];
    while (!done(received_) && !closedByServer_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left < 0) break;
      pollfd polled{fd_, POLLIN, 0};
      const int ready = ::poll(&polled, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closedByServer_ = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  std::string ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ReadUntil([](const std::string& text) { return IsWholeResponse(text); }, limit);
  }
  // True once the server has closed the connection (waits at most limit).
  bool ClosedByServer(std::chrono::milliseconds limit) {
    ReadUntil([](const std::string&) { return false; }, limit);
    return closedByServer_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByServer_ = false;
  std::string received_;
};

// Sends the bytes to 127.0.0.1:port (or ::1) and returns the response, read
// until it is whole, the server closes or 10 s pass.
inline std::string RawExchange(int port, const std::string& request, bool ipv6 = false) {
  RawClient client(port, ipv6);
  if (!client.connected() || !client.Send(request)) return {};
  return client.ReadResponse();
}

// The status code of a raw response, 0 when there is none.
inline int StatusOf(const std::string& response) {
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

// The status line with its line end.
inline std::string StatusLineOf(const std::string& response) {
  return response.substr(0, response.find("\r\n") + 2);
}

// The body after the blank line.
inline std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A listening socket holding a port, as another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackV4(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};
