#include "app/shell/core/HttpConnections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell/core/Log.h"

namespace {

using Clock = HttpConnections::Clock;

constexpr std::size_t kReadChunk = 16 * 1024;

enum class Phase {
  kHandshake,  // TLS handshake
  kReading,    // waiting for a whole request
  kServing,    // a request is being served
  kHolding,    // its answer waits for its due time
  kWriting,    // an answer is being sent
  kLingering,  // answered with a refusal; the rest is read and dropped
};

struct Connection {
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::kReading;
  Clock::time_point waitingSince;  // the current request has been awaited since
  Clock::time_point deadline;
  bool requestBegun = false;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool peerClosed = false;
  bool closeAfterAnswer = false;
  bool tlsWantsRead = false;
  bool tlsWantsWrite = false;
  bool refusalSent = false;
  std::unique_ptr<HttpRequest> request;  // header fields in, body awaited
  std::size_t bodyLength = 0;
  std::string method;      // of the request in service
  HttpAnswer held;         // its answer, until due
  Clock::time_point due;
  std::string unsentReply;  // the body of an answer whose command ran, until it is sent
};

// An answer given from another thread.
struct Given {
  HttpConnections::Ticket ticket = 0;
  HttpAnswer answer;
  Clock::time_point due;
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& field) { return SameName(field.first, name); }));
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (SameName(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

int ParseRequestHead(std::string_view head, std::size_t maxTarget, HttpRequest* request) {
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = line.substr(space2 + 1);
  const bool plainTarget = std::none_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  if (!IsToken(method) || target.empty() || !plainTarget || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return 400;
  }
  if (target.size() > maxTarget) return 414;
  request->method = method;
  request->target = target;
  request->path = target.substr(0, target.find('?'));
  request->version = version;

  std::size_t start = lineEnd + 2;
  while (start < head.size()) {
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view field = head.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) return 400;
    const std::string_view value = TrimBlanks(field.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 400;
    request->headers.emplace_back(field.substr(0, colon), value);
  }
  return 0;
}

const char* ReasonOf(int status, std::string_view method) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return method == "GET" || method == "POST" ? "Service Unavailable" : "Not Implemented";
    default: return "Error";
  }
}

namespace {

// The length of the request's body, or the status it is refused with: a
// POST must give a Content-Length and no request may send its body in
// chunks (411); the length is one field holding a plain number (400; two
// fields are refused whether or not they agree).
std::uint64_t BodyLength(const HttpRequest& request, int* status) {
  if (request.HeaderCount("Transfer-Encoding") > 0) {
    *status = 411;
    return 0;
  }
  const std::size_t fields = request.HeaderCount("Content-Length");
  if (fields == 0) {
    if (request.method == "POST") *status = 411;
    return 0;
  }
  const std::string_view text = *request.Header("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (fields > 1 || text.empty() || error != std::errc() || end != text.data() + text.size()) *status = 400;
  return length;
}

bool AsksToClose(const HttpRequest& request) {
  const std::string_view connection = request.Header("Connection").value_or("");
  if (request.version == "HTTP/1.0") return connection != "keep-alive" && connection != "Keep-Alive";
  return connection == "close" || connection == "Close";
}

std::string AnswerText(const HttpAnswer& answer, std::string_view method, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonOf(answer.status, method) + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    if (SameName(name, "Content-Length") || SameName(name, "Connection")) continue;
    text += name + ": " + value + "\r\n";
  }
  if (answer.status != 204) text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += answer.body;
  return text;
}

void NoteUnsentReply(const std::string& body) {
  WriteLogUtf8("App to Web not sent (the connection was gone): " + LogExcerpt(body));
}

}  // namespace

class HttpConnections::Loop {
 public:
  Loop(const HttpConnectionOptions& options, std::vector<int> listeners, SSL_CTX* tls, Screen screen, Serve serve)
      : options_(options),
        listeners_(std::move(listeners)),
        tls_(tls),
        screen_(std::move(screen)),
        serve_(std::move(serve)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~Loop() {
    Stop();
    for (int listener : listeners_) ::close(listener);
    if (wake_ >= 0) ::close(wake_);
  }

  bool Start() {
    if (wake_ < 0) return false;
    for (int listener : listeners_) ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Answer(Ticket ticket, HttpAnswer answer, Clock::time_point due) {
    {
      std::lock_guard lock(mutex_);
      given_.push_back({ticket, std::move(answer), due});
    }
    Wake();
  }

  void SendHeldAnswers() {
    sendHeldNow_ = true;
    Wake();
  }

  void Stop() {
    stopping_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The counter is full: the loop is awake already.
    }
  }

  bool AtOnce() const { return stopping_ || sendHeldNow_; }

  void Run();
  void BeginStop();
  std::vector<pollfd> PollList(std::vector<Connection*>* order, Clock::time_point* nextDeadline);
  void Accept(int listener);
  void ShedOldestWaiting();
  void Progress(Connection& connection);
  bool Handshake(Connection& connection);
  bool Flush(Connection& connection);
  bool ReadAvailable(Connection& connection, bool keep);
  bool Parse(Connection& connection);
  void Refuse(Connection& connection, int status, std::string_view method);
  bool Dispatch(Connection& connection);
  void Settle(Connection& connection, HttpAnswer answer, Clock::time_point due);
  void TakeGiven();
  void ReleaseDue(Clock::time_point now);
  void AnswerSent(Connection& connection);
  void Linger(Connection& connection);
  void Close(Connection& connection);
  void Expire(Clock::time_point now);

  const HttpConnectionOptions options_;
  std::vector<int> listeners_;
  SSL_CTX* const tls_;
  const Screen screen_;
  const Serve serve_;
  const int wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sendHeldNow_{false};

  // Loop thread only.
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t nextId_ = 1;
  std::size_t inService_ = 0;  // requests Serve kept, not yet answered
  bool accepting_ = true;
  Clock::time_point acceptPausedUntil_{};
  std::vector<std::uint64_t> closed_;

  std::mutex mutex_;
  std::deque<Given> given_;
};

void HttpConnections::Loop::Run() {
  // Writing to a socket the peer has closed must fail, not end the process
  // (OpenSSL writes without MSG_NOSIGNAL).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  for (;;) {
    if (stopping_ && accepting_) BeginStop();
    for (std::uint64_t id : closed_) connections_.erase(id);
    closed_.clear();
    if (!accepting_ && inService_ == 0 && connections_.empty()) return;

    std::vector<Connection*> order;
    Clock::time_point nextDeadline = Clock::now() + std::chrono::seconds(1);
    std::vector<pollfd> polled = PollList(&order, &nextDeadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - Clock::now());
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) return;

    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      if (::read(wake_, &count, sizeof count) < 0) {
        // Nothing to read: woken before.
      }
      TakeGiven();
    }
    std::size_t next = 1;
    const std::size_t listenerCount = polled.size() - 1 - order.size();
    for (std::size_t i = 0; i < listenerCount; ++i, ++next) {
      if (polled[next].revents != 0) Accept(polled[next].fd);
    }
    for (Connection* connection : order) {
      const short events = polled[next++].revents;
      if (events == 0 || connection->fd < 0) continue;
      const bool waitsForAnswer = connection->phase == Phase::kServing || connection->phase == Phase::kHolding;
      if (waitsForAnswer && (events & (POLLERR | POLLHUP))) {
        Close(*connection);  // its answer cannot be delivered
      } else {
        Progress(*connection);
      }
    }
    const Clock::time_point now = Clock::now();
    ReleaseDue(now);
    Expire(now);
  }
}

// No more connections; those waiting for a request are dropped, the others
// close once answered.
void HttpConnections::Loop::BeginStop() {
  accepting_ = false;
  for (int listener : listeners_) ::close(listener);
  listeners_.clear();
  for (auto& [id, connection] : connections_) {
    connection->closeAfterAnswer = true;
    if (connection->phase == Phase::kHandshake || connection->phase == Phase::kReading ||
        connection->phase == Phase::kLingering) {
      Close(*connection);
    }
  }
}

std::vector<pollfd> HttpConnections::Loop::PollList(std::vector<Connection*>* order,
                                                    Clock::time_point* nextDeadline) {
  std::vector<pollfd> polled;
  polled.push_back({wake_, POLLIN, 0});
  const Clock::time_point now = Clock::now();
  if (accepting_ && now >= acceptPausedUntil_) {
    for (int listener : listeners_) polled.push_back({listener, POLLIN, 0});
  } else if (accepting_) {
    *nextDeadline = std::min(*nextDeadline, acceptPausedUntil_);
  }
  const std::size_t inLimit = options_.maxHeaderBytes + options_.maxTargetBytes + options_.maxBodyBytes;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0) continue;
    short events = 0;
    switch (c.phase) {
      case Phase::kHandshake: events = c.tlsWantsWrite ? POLLOUT : POLLIN; break;
      case Phase::kReading:
        if (!c.peerClosed && c.in.size() < inLimit) events |= POLLIN;
        break;
      case Phase::kLingering: events = POLLIN; break;
      case Phase::kServing:
      case Phase::kHolding:
      case Phase::kWriting: break;
    }
    if (c.sent < c.out.size()) events |= (c.tlsWantsRead ? POLLIN : POLLOUT);
    polled.push_back({c.fd, events, 0});
    order->push_back(&c);
    if (c.phase == Phase::kHolding) {
      *nextDeadline = std::min(*nextDeadline, c.due);
    } else if (c.phase != Phase::kServing) {
      *nextDeadline = std::min(*nextDeadline, c.deadline);
    }
  }
  return polled;
}

void HttpConnections::Loop::Accept(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: make room, or wait a moment before trying again.
        const std::size_t before = connections_.size() - closed_.size();
        ShedOldestWaiting();
        if (connections_.size() - closed_.size() == before) {
          acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
          return;
        }
        continue;
      }
      return;  // EAGAIN, or a connection that went away before it was taken
    }
    if (connections_.size() - closed_.size() >= options_.maxConnections) ShedOldestWaiting();
    if (connections_.size() - closed_.size() >= options_.maxConnections) {
      ::close(fd);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_unique<Connection>();
    Connection& c = *connection;
    c.id = nextId_++;
    c.fd = fd;
    c.waitingSince = Clock::now();
    c.deadline = c.waitingSince + options_.requestTime;
    c.requestBegun = true;  // from the connection on, the first request must arrive in time
    if (tls_ != nullptr) {
      c.ssl = SSL_new(tls_);
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
        if (c.ssl) SSL_free(c.ssl);
        ::close(fd);
        continue;
      }
      SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_set_options(c.ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_set_accept_state(c.ssl);
      c.phase = Phase::kHandshake;
    }
    connections_.emplace(c.id, std::move(connection));
    Progress(c);
  }
}

// Closes the connection that has waited longest for a request that has not
// arrived whole; connections whose request is in service are kept.
void HttpConnections::Loop::ShedOldestWaiting() {
  Connection* oldest = nullptr;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0 || (c.phase != Phase::kHandshake && c.phase != Phase::kReading &&
                     c.phase != Phase::kLingering)) {
      continue;
    }
    if (oldest == nullptr || c.waitingSince < oldest->waitingSince) oldest = &c;
  }
  if (oldest != nullptr) Close(*oldest);
}

// Moves the connection on as far as it can go now: handshake, sending,
// reading and taking requests, one after another for pipelined ones.
void HttpConnections::Loop::Progress(Connection& c) {
  while (c.fd >= 0) {
    if (c.phase == Phase::kHandshake && !Handshake(c)) return;
    if (c.sent < c.out.size() && !Flush(c)) return;
    switch (c.phase) {
      case Phase::kWriting: AnswerSent(c); break;
      case Phase::kLingering: Linger(c); return;
      case Phase::kReading:
        if (!ReadAvailable(c, true) || !Parse(c)) return;
        break;
      default: return;  // in service
    }
  }
}

bool HttpConnections::Loop::Handshake(Connection& c) {
  ERR_clear_error();
  const int result = SSL_do_handshake(c.ssl);
  if (result == 1) {
    c.phase = Phase::kReading;
    c.tlsWantsRead = c.tlsWantsWrite = false;
    return true;
  }
  const int error = SSL_get_error(c.ssl, result);
  c.tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) Close(c);
  return false;
}

// Sends what it can of the pending bytes; false when the connection closed
// or more must wait.
bool HttpConnections::Loop::Flush(Connection& c) {
  while (c.sent < c.out.size()) {
    const char* data = c.out.data() + c.sent;
    const std::size_t size = c.out.size() - c.sent;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int written = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (written > 0) {
        c.sent += static_cast<std::size_t>(written);
        c.tlsWantsRead = false;
        continue;
      }
      const int error = SSL_get_error(c.ssl, written);
      c.tlsWantsRead = error == SSL_ERROR_WANT_READ;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
    } else {
      const ssize_t written = ::send(c.fd, data, size, MSG_NOSIGNAL);
      if (written > 0) {
        c.sent += static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    }
    Close(c);
    return false;
  }
  c.out.clear();
  c.sent = 0;
  return true;
}

// Reads what has arrived (kept, or dropped when lingering); false when the
// connection failed and was closed.
bool HttpConnections::Loop::ReadAvailable(Connection& c, bool keep) {
  const std::size_t inLimit = options_.maxHeaderBytes + options_.maxTargetBytes + options_.maxBodyBytes;
  char buffer[kReadChunk];
  while (!c.peerClosed && (!keep || c.in.size() < inLimit)) {
    std::size_t got = 0;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int result = SSL_read(c.ssl, buffer, sizeof buffer);
      if (result <= 0) {
        const int error = SSL_get_error(c.ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
          c.peerClosed = true;
          break;
        }
        Close(c);
        return false;
      }
      got = static_cast<std::size_t>(result);
    } else {
      const ssize_t result = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (result == 0) {
        c.peerClosed = true;
        break;
      }
      if (result < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        Close(c);
        return false;
      }
      got = static_cast<std::size_t>(result);
    }
    if (!keep) continue;
    if (!c.requestBegun) {
      c.requestBegun = true;
      c.deadline = Clock::now() + options_.requestTime;
    }
    c.in.append(buffer, got);
  }
  return true;
}

// Takes a whole request from the bytes read, if there is one. True when the
// connection has more to do at once (a refusal or an answer to send).
bool HttpConnections::Loop::Parse(Connection& c) {
  if (!c.request) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      const std::size_t lineEnd = c.in.find("\r\n");
      const std::size_t lineLimit = options_.maxTargetBytes + 64;
      if (lineEnd == std::string::npos ? c.in.size() > lineLimit : lineEnd > lineLimit) {
        Refuse(c, 414, "GET");
        return true;
      }
      if (lineEnd != std::string::npos && c.in.size() - lineEnd > options_.maxHeaderBytes) {
        Refuse(c, 431, "GET");
        return true;
      }
      if (c.peerClosed) Close(c);
      return false;
    }
    auto request = std::make_unique<HttpRequest>();
    int status = ParseRequestHead(std::string_view(c.in).substr(0, headEnd), options_.maxTargetBytes, request.get());
    if (status == 0 && headEnd - std::min(c.in.find("\r\n"), headEnd) > options_.maxHeaderBytes) status = 431;
    if (status == 0) status = screen_(*request);
    const std::uint64_t length = status == 0 ? BodyLength(*request, &status) : 0;
    if (status == 0 && length > options_.maxBodyBytes) status = 413;
    if (status != 0) {
      Refuse(c, status, request->method);
      return true;
    }
    c.in.erase(0, headEnd + 4);
    c.bodyLength = static_cast<std::size_t>(length);
    c.closeAfterAnswer = c.closeAfterAnswer || AsksToClose(*request);
    if (c.in.size() < c.bodyLength && request->Header("Expect") == "100-continue") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.request = std::move(request);
  }
  if (c.in.size() < c.bodyLength) {
    if (c.peerClosed) {
      Close(c);
      return false;
    }
    return c.sent < c.out.size();  // a 100 Continue to send
  }
  c.request->body = c.in.substr(0, c.bodyLength);
  c.in.erase(0, c.bodyLength);
  return Dispatch(c);
}

// Answers with the status and closes once the answer is sent.
void HttpConnections::Loop::Refuse(Connection& c, int status, std::string_view method) {
  c.request.reset();
  c.in.clear();
  c.out += AnswerText(HttpAnswer{status, {}, {}}, method, /*close=*/true);
  c.phase = Phase::kLingering;
  c.deadline = Clock::now() + options_.sendTime;
}

// Once the refusal is sent the client reads it while the rest of its request
// is dropped, until it closes or the linger time has passed.
void HttpConnections::Loop::Linger(Connection& c) {
  if (!c.refusalSent) {
    c.refusalSent = true;
    if (c.ssl == nullptr) ::shutdown(c.fd, SHUT_WR);
    c.deadline = Clock::now() + options_.lingerTime;
  }
  if (ReadAvailable(c, false) && c.peerClosed) Close(c);
}

// Hands the whole request to Serve; true when it was answered at once.
bool HttpConnections::Loop::Dispatch(Connection& c) {
  const std::unique_ptr<HttpRequest> request = std::move(c.request);
  c.method = request->method;
  c.phase = Phase::kServing;
  HttpAnswer now;
  if (serve_(*request, c.id, &now)) {
    Settle(c, std::move(now), {});
    return true;
  }
  ++inService_;
  return false;
}

// The answer of the request in service: held until it is due, else queued to
// leave.
void HttpConnections::Loop::Settle(Connection& c, HttpAnswer answer, Clock::time_point due) {
  if (answer.status == 200) c.unsentReply = answer.body;
  if (!AtOnce() && due > Clock::now()) {
    c.held = std::move(answer);
    c.due = due;
    c.phase = Phase::kHolding;
    return;
  }
  if (stopping_) c.closeAfterAnswer = true;
  c.out += AnswerText(answer, c.method, c.closeAfterAnswer);
  c.phase = Phase::kWriting;
  c.deadline = Clock::now() + options_.sendTime;
}

void HttpConnections::Loop::TakeGiven() {
  std::deque<Given> given;
  {
    std::lock_guard lock(mutex_);
    given.swap(given_);
  }
  for (Given& each : given) {
    --inService_;
    auto found = connections_.find(each.ticket);
    if (found == connections_.end() || found->second->fd < 0 || found->second->phase != Phase::kServing) {
      if (each.answer.status == 200) NoteUnsentReply(each.answer.body);
      continue;
    }
    Connection& c = *found->second;
    Settle(c, std::move(each.answer), each.due);
    Progress(c);
  }
}

// Sends the held answers that are due (all of them once held answers go at
// once).
void HttpConnections::Loop::ReleaseDue(Clock::time_point now) {
  const bool atOnce = AtOnce();
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0 || c.phase != Phase::kHolding || (!atOnce && now < c.due)) continue;
    Settle(c, std::move(c.held), {});
    Progress(c);
  }
}

// The answer left: close, or wait for the next request (which may be here already).
void HttpConnections::Loop::AnswerSent(Connection& c) {
  c.unsentReply.clear();
  if (c.closeAfterAnswer || stopping_) {
    Close(c);
    return;
  }
  c.phase = Phase::kReading;
  c.waitingSince = Clock::now();
  c.requestBegun = !c.in.empty();
  c.deadline = c.waitingSince + (c.requestBegun ? options_.requestTime : options_.idleTime);
  if (c.peerClosed && c.in.empty()) Close(c);
}

void HttpConnections::Loop::Close(Connection& c) {
  if (c.fd < 0) return;
  if (!c.unsentReply.empty()) NoteUnsentReply(c.unsentReply);
  if (c.ssl != nullptr) {
    ERR_clear_error();
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  ::close(c.fd);
  c.fd = -1;
  closed_.push_back(c.id);
}

void HttpConnections::Loop::Expire(Clock::time_point now) {
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    const bool inService = c.phase == Phase::kServing || c.phase == Phase::kHolding;
    if (c.fd >= 0 && !inService && now >= c.deadline) Close(c);
  }
}

HttpConnections::HttpConnections(const HttpConnectionOptions& options, std::vector<int> listeners, SSL_CTX* tls,
                                 Screen screen, Serve serve)
    : loop_(std::make_unique<Loop>(options, std::move(listeners), tls, std::move(screen), std::move(serve))) {}

HttpConnections::~HttpConnections() = default;

bool HttpConnections::Start() { return loop_->Start(); }

void HttpConnections::Answer(Ticket ticket, HttpAnswer answer, Clock::time_point due) {
  loop_->Answer(ticket, std::move(answer), due);
}

void HttpConnections::SendHeldAnswers() { loop_->SendHeldAnswers(); }

void HttpConnections::Stop() { loop_->Stop(); }
