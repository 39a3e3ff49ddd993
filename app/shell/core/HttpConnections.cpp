#include "app/shell/core/HttpConnections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/shell/core/Log.h"
#include "platform/base/Diagnostics.h"

namespace {

using Clock = HttpConnections::Clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// A connection's share of one turn of the loop: what it may read, and how
// many requests it may have taken, before the others have their turn.
constexpr std::size_t kTurnReadBytes = 4 * kReadChunk;
constexpr int kTurnRequests = 8;
// New connections taken per listener and turn; the rest wait in the backlog.
constexpr int kTurnAccepts = 64;

enum class Phase {
  kHandshake,  // TLS handshake
  kReading,    // waiting for a whole request
  kServing,    // a request is being served
  kHolding,    // its answer waits for its due time
  kWriting,    // an answer is being sent
  kLingering,  // refused: the refusal is sent, the rest read and dropped, then it closes
};

struct Connection {
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::kReading;
  Clock::time_point waitingSince;  // the current request has been awaited since
  Clock::time_point deadline;
  bool requestBegun = false;
  // The bytes read; those before inStart are taken already. Taking a request
  // moves inStart, and the taken bytes are dropped only now and then (see
  // ReadAvailable), so a request costs about its own size, however much
  // more has been read behind it.
  std::string in;
  std::size_t inStart = 0;
  std::size_t headScanned = 0;  // unread bytes already searched for the head's end
  std::string out;
  std::size_t sent = 0;
  bool peerClosed = false;
  bool closeAfterAnswer = false;
  bool tlsWantsRead = false;
  bool tlsWantsWrite = false;
  bool refusalSent = false;
  bool more = false;  // its share of the turn ran out with more to do
  std::unique_ptr<HttpRequest> request;  // header fields in, body awaited
  HttpAnswer begun;                      // what Screen began of its answer
  std::size_t bodyLength = 0;
  HttpAnswer held;  // the answer of the request in service, until due
  Clock::time_point due;
  std::string unsentReply;  // the body of an answer whose command ran, until it is sent
};

// An answer given from another thread.
struct Given {
  HttpConnections::Ticket ticket = 0;
  HttpAnswer answer;
  Clock::time_point due;
};

std::string_view Unread(const Connection& c) { return std::string_view(c.in).substr(c.inStart); }

void Consume(Connection& c, std::size_t count) {
  c.inStart += count;
  c.headScanned = 0;
  if (c.inStart == c.in.size()) {
    c.in.clear();
    c.inStart = 0;
  }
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
  std::size_t InLimit() const {
    return options_.maxHeaderBytes + options_.maxTargetBytes + options_.maxBodyBytes;
  }

  void Run();
  void BeginStop();
  void CloseListeners();
  std::vector<pollfd> PollList(std::vector<Connection*>* order, Clock::time_point* nextDeadline);
  void Accept(int listener);
  Connection* Open(int fd);
  void ShedOldestWaiting();
  void CloseOldestRefused();
  void Progress(Connection& connection);
  bool Handshake(Connection& connection);
  bool Flush(Connection& connection);
  bool ReadAvailable(Connection& connection, bool keep, std::size_t* budget);
  bool Parse(Connection& connection);
  void Refuse(Connection& connection, const HttpAnswer& answer, std::chrono::milliseconds sendTime);
  bool Dispatch(Connection& connection);
  void Settle(Connection& connection, HttpAnswer answer, Clock::time_point due);
  void TakeGiven();
  void ReleaseDue(Clock::time_point now);
  void AnswerSent(Connection& connection);
  void Linger(Connection& connection, std::size_t* budget);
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
  std::size_t open_ = 0;       // connections neither refused nor closed
  std::size_t refused_ = 0;    // refused ones not yet closed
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
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      pemu::DiagError() << "HttpConnections: poll failed (" << std::strerror(error)
                        << "); the server no longer serves\n";
      CloseListeners();  // new clients are refused, not left in the backlog
      for (auto& [id, connection] : connections_) Close(*connection);
      return;
    }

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
      if ((events == 0 && !connection->more) || connection->fd < 0) continue;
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
  CloseListeners();
  for (auto& [id, connection] : connections_) {
    connection->closeAfterAnswer = true;
    if (connection->phase == Phase::kHandshake || connection->phase == Phase::kReading ||
        connection->phase == Phase::kLingering) {
      Close(*connection);
    }
  }
}

void HttpConnections::Loop::CloseListeners() {
  accepting_ = false;
  for (int listener : listeners_) ::close(listener);
  listeners_.clear();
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
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0) continue;
    short events = 0;
    switch (c.phase) {
      case Phase::kHandshake: events = c.tlsWantsWrite ? POLLOUT : POLLIN; break;
      case Phase::kReading:
        if (!c.peerClosed && c.in.size() - c.inStart < InLimit()) events |= POLLIN;
        break;
      case Phase::kLingering: events = POLLIN; break;
      case Phase::kServing:
      case Phase::kHolding:
      case Phase::kWriting: break;
    }
    if (c.sent < c.out.size()) events |= (c.tlsWantsRead ? POLLIN : POLLOUT);
    polled.push_back({c.fd, events, 0});
    order->push_back(&c);
    if (c.more) {
      *nextDeadline = now;  // no waiting: it goes on in the next turn
    } else if (c.phase == Phase::kHolding) {
      *nextDeadline = std::min(*nextDeadline, c.due);
    } else if (c.phase != Phase::kServing) {
      *nextDeadline = std::min(*nextDeadline, c.deadline);
    }
  }
  return polled;
}

void HttpConnections::Loop::Accept(int listener) {
  for (int taken = 0; taken < kTurnAccepts; ++taken) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: a refused connection makes room, or the oldest
        // waiting one is refused and accepting waits a moment.
        if (refused_ > 0) {
          CloseOldestRefused();
          continue;
        }
        ShedOldestWaiting();
        acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;  // EAGAIN, or a connection that went away before it was taken
    }
    if (open_ >= options_.maxConnections) ShedOldestWaiting();
    const bool overLimit = open_ >= options_.maxConnections;
    Connection* c = Open(fd);
    if (c == nullptr) continue;
    if (overLimit) Refuse(*c, HttpAnswer{503, {}, {}}, options_.lingerTime);
    if (refused_ > options_.maxRefusing) CloseOldestRefused();
    if (c->fd >= 0) Progress(*c);
  }
}

// A new connection on fd; null (fd closed) when its TLS state cannot be made.
Connection* HttpConnections::Loop::Open(int fd) {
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
      return nullptr;
    }
    SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(c.ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_accept_state(c.ssl);
    c.phase = Phase::kHandshake;
  }
  ++open_;
  return connections_.emplace(c.id, std::move(connection)).first->second.get();
}

// Refuses the connection that has waited longest for a request that has not
// arrived whole; connections whose request is in service are kept.
void HttpConnections::Loop::ShedOldestWaiting() {
  Connection* oldest = nullptr;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0 || (c.phase != Phase::kHandshake && c.phase != Phase::kReading)) continue;
    if (oldest == nullptr || c.waitingSince < oldest->waitingSince) oldest = &c;
  }
  if (oldest == nullptr) return;
  Refuse(*oldest, HttpAnswer{503, {}, {}}, options_.lingerTime);
  Progress(*oldest);
}

// Closes the refused connection that has been refused longest (its answer
// has most likely left).
void HttpConnections::Loop::CloseOldestRefused() {
  Connection* oldest = nullptr;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.fd < 0 || c.phase != Phase::kLingering) continue;
    if (oldest == nullptr || c.id < oldest->id) oldest = &c;
  }
  if (oldest != nullptr) Close(*oldest);
}

// Moves the connection on as far as its share of the turn lets it: handshake,
// sending, reading and taking requests, one after another for pipelined
// ones. Where the share runs out, it goes on in the next turn.
void HttpConnections::Loop::Progress(Connection& c) {
  c.more = false;
  std::size_t budget = kTurnReadBytes;
  int requests = 0;
  while (c.fd >= 0) {
    if (c.phase == Phase::kHandshake && !Handshake(c)) return;
    if (c.sent < c.out.size() && !Flush(c)) return;
    switch (c.phase) {
      case Phase::kWriting: AnswerSent(c); break;
      case Phase::kLingering: Linger(c, &budget); return;
      case Phase::kReading:
        if (requests == kTurnRequests) {
          c.more = true;
          return;
        }
        if (!ReadAvailable(c, true, &budget) || !Parse(c)) return;
        ++requests;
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

// Reads what has arrived, up to *budget bytes (kept, or dropped when
// lingering); false when the connection failed and was closed. Marks the
// connection to go on next turn when the budget ran out first.
bool HttpConnections::Loop::ReadAvailable(Connection& c, bool keep, std::size_t* budget) {
  // Taken bytes go once they outnumber those left or fill a turn's share: a
  // move of at most InLimit() bytes per kTurnReadBytes taken, and the buffer
  // stays within InLimit() and two shares.
  if (keep && c.inStart > 0 && (c.inStart >= c.in.size() - c.inStart || c.inStart >= kTurnReadBytes)) {
    c.in.erase(0, c.inStart);
    c.inStart = 0;
  }
  char buffer[kReadChunk];
  while (!c.peerClosed && (!keep || c.in.size() - c.inStart < InLimit())) {
    if (*budget == 0) {
      c.more = true;
      break;
    }
    const std::size_t want = std::min(sizeof buffer, *budget);
    std::size_t got = 0;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int result = SSL_read(c.ssl, buffer, static_cast<int>(want));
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
      const ssize_t result = ::recv(c.fd, buffer, want, 0);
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
    *budget -= got;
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
    const std::string_view unread = Unread(c);
    const std::size_t headEnd = unread.find("\r\n\r\n", c.headScanned < 3 ? 0 : c.headScanned - 3);
    if (headEnd == std::string_view::npos) {
      c.headScanned = unread.size();
      const std::size_t lineLimit = options_.maxTargetBytes + 64;
      const std::size_t lineEnd = unread.substr(0, lineLimit + 2).find("\r\n");
      if (lineEnd == std::string_view::npos ? unread.size() > lineLimit : lineEnd > lineLimit) {
        Refuse(c, HttpAnswer{414, {}, {}}, options_.sendTime);
        return true;
      }
      if (lineEnd != std::string_view::npos && unread.size() - lineEnd > options_.maxHeaderBytes) {
        Refuse(c, HttpAnswer{431, {}, {}}, options_.sendTime);
        return true;
      }
      if (c.peerClosed) Close(c);
      return false;
    }
    auto request = std::make_unique<HttpRequest>();
    int status = ParseRequestHead(unread.substr(0, headEnd), options_.maxTargetBytes, request.get());
    if (status == 0 && headEnd - std::min(unread.find("\r\n"), headEnd) > options_.maxHeaderBytes) status = 431;
    std::optional<HttpAnswer> refusal;
    HttpAnswer begun;
    if (status == 0) refusal = screen_(*request, &begun);
    if (status == 0 && !refusal) {
      const std::uint64_t length = BodyLength(*request, &status);
      if (status == 0 && length > options_.maxBodyBytes) status = 413;
      c.bodyLength = static_cast<std::size_t>(length);
    }
    if (status != 0) refusal = HttpAnswer{status, {}, {}};
    if (refusal) {
      Refuse(c, *refusal, options_.sendTime);
      return true;
    }
    Consume(c, headEnd + 4);
    c.closeAfterAnswer = c.closeAfterAnswer || AsksToClose(*request);
    if (Unread(c).size() < c.bodyLength && request->Header("Expect") == "100-continue") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.request = std::move(request);
    c.begun = std::move(begun);
  }
  if (Unread(c).size() < c.bodyLength) {
    if (c.peerClosed) {
      Close(c);
      return false;
    }
    return c.sent < c.out.size();  // a 100 Continue to send
  }
  c.request->body = Unread(c).substr(0, c.bodyLength);
  Consume(c, c.bodyLength);
  return Dispatch(c);
}

// Answers with the refusal and closes once it is sent (within sendTime) and
// the client has read it.
void HttpConnections::Loop::Refuse(Connection& c, const HttpAnswer& answer, std::chrono::milliseconds sendTime) {
  if (c.phase != Phase::kLingering) {
    --open_;
    ++refused_;
  }
  c.request.reset();
  std::string().swap(c.in);
  c.inStart = 0;
  c.headScanned = 0;
  c.out += AnswerText(answer, /*close=*/true);
  c.phase = Phase::kLingering;
  c.deadline = Clock::now() + sendTime;
}

// Once the refusal is sent the client reads it while the rest of its request
// is dropped, until it closes or the linger time has passed.
void HttpConnections::Loop::Linger(Connection& c, std::size_t* budget) {
  if (!c.refusalSent) {
    c.refusalSent = true;
    if (c.ssl == nullptr) ::shutdown(c.fd, SHUT_WR);
    c.deadline = Clock::now() + options_.lingerTime;
  }
  if (ReadAvailable(c, false, budget) && c.peerClosed) Close(c);
}

// Hands the whole request to Serve; true when it was answered at once.
bool HttpConnections::Loop::Dispatch(Connection& c) {
  const std::unique_ptr<HttpRequest> request = std::move(c.request);
  c.phase = Phase::kServing;
  HttpAnswer now = std::exchange(c.begun, {});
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
  c.out += AnswerText(answer, c.closeAfterAnswer);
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
  c.requestBegun = c.inStart < c.in.size();
  c.deadline = c.waitingSince + (c.requestBegun ? options_.requestTime : options_.idleTime);
  if (c.peerClosed && !c.requestBegun) Close(c);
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
  --(c.phase == Phase::kLingering ? refused_ : open_);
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
