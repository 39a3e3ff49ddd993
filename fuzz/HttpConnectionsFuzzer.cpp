// The local servers' request reader (HttpConnections) over real loopback
// sockets, plain and TLS. Up to four clients at once send whole requests split
// at random points, pipeline them, and end their connection in one of the
// ways a browser, a tool or an attacker does: a hostile head, raw bytes, a
// request cut short, Connection: close, HTTP/1.0, a half-close (over TLS with
// or without the close alert), a close or a reset. Whatever they do:
//   - every whole request sent before the end is answered exactly once, in
//     order, on its own connection;
//   - a head the reader refuses gets its refusal, and nothing more is
//     answered on that connection;
//   - every connection the client leaves open is closed by the server within
//     its deadline (short ones here);
//   - afterwards a request on a fresh connection is answered at once.
// A server that keeps only two connections open sheds or refuses the others:
// there a connection may also end, after answers to its first requests in
// order, with 503 "Service Unavailable" and a close, never in silence; and
// the fresh connection may be told so until the others' requests are served.
//
// Input: the first byte's low bit picks TLS and the next bit the server of
// two connections; then each byte is an operation (low three bits) on one of
// four connection slots (next two bits), its arguments taken from the bytes
// that follow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/HttpConnections.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxOperations = 40;

constexpr std::size_t kFewConnections = 2;

HttpConnectionOptions ShortDeadlines() {
  HttpConnectionOptions options;
  options.maxBodyBytes = 4096;
  options.maxTargetBytes = 256;
  options.maxHeaderBytes = 1024;
  options.requestTime = 400ms;
  options.idleTime = 300ms;
  options.sendTime = 400ms;
  options.lingerTime = 100ms;
  return options;
}

// How long past its last activity a connection may stay open, and how much
// of a script's run the strict checks allow (beyond it the machine is too
// slow to tell a lost answer from a deadline that legitimately passed).
constexpr auto kEndSlack = 2000ms;
constexpr auto kScriptLimit = 200ms;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "http_connections: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// The server side: screens like the program's servers (GET and POST only,
// one Host, at most one Origin) and echoes each request's target and body.
// A GET is answered at once by the loop; a POST is answered by a command
// thread of its own, as the program's are; a target holding "slow" is held
// 20 ms, so that answers of pipelined requests and of other connections come
// back out of step.
class Server {
 public:
  Server(bool tls, std::size_t maxConnections) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Fail("no listening socket");
    }
    port_ = ntohs(address.sin_port);
    if (tls) context_ = MakeServerContext();
    connections_ = std::make_unique<HttpConnections>(
        Options(maxConnections), std::vector<int>{listener}, context_, &Screen,
        [this](const HttpRequest& request, HttpConnections::Ticket ticket, HttpAnswer* now) {
          if (now->headers.size() != 1 || now->headers[0].second != std::to_string(request.target.size())) {
            Fail("the answer Screen began is not the one Serve is given");
          }
          const bool slow = request.target.find("slow") != std::string::npos;
          HttpAnswer answer{200, std::move(now->headers), request.target + "|" + request.body};
          if (request.method == "GET" && !slow) {
            *now = std::move(answer);
            return true;
          }
          {
            std::lock_guard lock(mutex_);
            waiting_.push_back({ticket, std::move(answer), slow});
          }
          ready_.notify_one();
          return false;
        });
    answerer_ = std::thread([this] { AnswerWaiting(); });
    if (!connections_->Start()) Fail("the loop did not start");
  }
  ~Server() {
    connections_->Stop();  // the answerer answers what is in service
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    answerer_.join();
    connections_.reset();
    if (context_) SSL_CTX_free(context_);
  }

  int port() const { return port_; }

 private:
  struct Waiting {
    HttpConnections::Ticket ticket;
    HttpAnswer answer;
    bool slow;
  };

  static HttpConnectionOptions Options(std::size_t maxConnections) {
    HttpConnectionOptions options = ShortDeadlines();
    options.maxConnections = maxConnections;
    return options;
  }

  // An admitted request's answer is begun with its target's length, which
  // Serve checks.
  static std::optional<HttpAnswer> Screen(const HttpRequest& request, HttpAnswer* begun) {
    if (request.method != "GET" && request.method != "POST") return HttpAnswer{503, {}, {}, "Not Implemented"};
    if (request.HeaderCount("Host") != 1 || request.Header("Host") != "localhost") return HttpAnswer{400, {}, {}};
    if (request.HeaderCount("Origin") > 1) return HttpAnswer{403, {}, {}};
    begun->headers.emplace_back("X-Target-Length", std::to_string(request.target.size()));
    return std::nullopt;
  }

  // The command thread's part: each answer in turn, given back to the loop.
  void AnswerWaiting() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      const auto due = Clock::now() + (next.slow ? 20ms : 0ms);
      connections_->Answer(next.ticket, std::move(next.answer), due);
    }
  }

  // A context with a fresh localhost certificate, made by the certificate
  // tool's code in a scratch folder that is removed once it is read.
  static SSL_CTX* MakeServerContext() {
    char folder[] = "/tmp/pemu-fuzz-tls-XXXXXX";
    if (::mkdtemp(folder) == nullptr) Fail("no scratch folder");
    const CertificatePair pair{std::string(folder) + "/localhost.crt", std::string(folder) + "/localhost.key"};
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const bool made = pair.Make(-std::chrono::seconds(60), std::chrono::hours(24));
    const bool used = made && SSL_CTX_use_certificate_chain_file(context, pair.certificatePath.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context, pair.keyPath.c_str(), SSL_FILETYPE_PEM) == 1;
    std::filesystem::remove_all(folder);
    if (!used) Fail("no certificate");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return context;
  }

  SSL_CTX* context_ = nullptr;
  std::unique_ptr<HttpConnections> connections_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::thread answerer_;
};

// HOME is a scratch folder that is gone once the certificate is read: the
// note an answer that cannot be sent leaves in the log goes nowhere.
Server& ServerFor(bool tls, bool few) {
  static const bool homeless = [] {
    // The clients write through OpenSSL, which sends without MSG_NOSIGNAL: a
    // write to a connection the server closed must fail, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/pemu-fuzz-home-XXXXXX";
    if (::mkdtemp(folder) == nullptr) Fail("no scratch folder");
    ::setenv("HOME", folder, 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::rmdir(folder);
    return true;
  }();
  static const std::size_t many = HttpConnectionOptions().maxConnections;
  static Server plain(false, many);
  static Server secure(true, many);
  static Server plainFew(false, kFewConnections);
  static Server secureFew(true, kFewConnections);
  if (few) return homeless && tls ? secureFew : plainFew;
  return homeless && tls ? secure : plain;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return made;
  }();
  return context;
}

// The bytes of the input, read from the front; zeros once they run out.
class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t count) {
    count = std::min(count, size_ - std::min(at_, size_));
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What the client expects of the server's side of one connection.
enum class Ending {
  kOpen,       // nothing yet: the server closes it when it has been idle
  kClose,      // the last request asked to close: answered, then closed
  kHalfClose,  // the client ended its sending: everything answered, then closed
  kRefusal,    // a head the reader refuses: its refusal, then closed
  kAnything,   // raw bytes or a request cut short: no promise but the close
  kGone,       // the client closed or reset it: nothing to check
};

// One client connection, plain or TLS, on a non-blocking socket.
class Connection {
 public:
  Connection(int port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !Connect(port)) Fail("cannot connect");
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (tls) {
      timeval limit{2, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssl_ = SSL_new(ClientContext());
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (!Handshake()) Fail("TLS handshake failed");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    lastActivity_ = Clock::now();
  }
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all the bytes (blocking at most a second); false when the
  // connection is gone.
  bool Send(std::string_view bytes) {
    const Clock::time_point end = Clock::now() + 1s;
    while (!bytes.empty() && fd_ >= 0 && Clock::now() < end) {
      long written;
      if (ssl_) {
        ERR_clear_error();
        written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0 && SSL_get_error(ssl_, static_cast<int>(written)) != SSL_ERROR_WANT_WRITE &&
            SSL_get_error(ssl_, static_cast<int>(written)) != SSL_ERROR_WANT_READ) {
          return false;
        }
      } else {
        written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
      }
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else {
        pollfd polled{fd_, POLLOUT, 0};
        ::poll(&polled, 1, 10);
      }
    }
    lastActivity_ = Clock::now();
    return bytes.empty();
  }
  void HalfClose(bool alert) {
    if (ssl_ && alert) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    ::shutdown(fd_, SHUT_WR);
    lastActivity_ = Clock::now();
  }
  // Closes, with a reset when abrupt.
  void Close(bool abrupt) {
    if (abrupt) {
      linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Drop();
  }
  // Reads what has arrived, waiting at most `wait` for a first byte; false
  // once the server has closed.
  bool Read(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd polled{fd_, POLLIN, 0};
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&polled, 1, static_cast<int>(wait.count())) <= 0) {
      return true;
    }
    char buffer[16384];
    for (;;) {
      long got;
      if (ssl_) {
        ERR_clear_error();
        got = SSL_read(ssl_, buffer, sizeof buffer);
        if (got <= 0) {
          const int error = SSL_get_error(ssl_, static_cast<int>(got));
          if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
          break;  // the close alert, an end of stream or a reset
        }
      } else {
        got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (got <= 0) break;
      }
      received_.append(buffer, static_cast<std::size_t>(got));
      lastActivity_ = Clock::now();
    }
    closed_ = true;
    closedAt_ = Clock::now();
    return false;
  }

  std::vector<std::string> expected;  // the bodies owed, in order
  Ending ending = Ending::kOpen;
  int refusal = 0;  // the status of the refusal owed
  bool sawAnswer = false;

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  Clock::time_point lastActivity() const { return lastActivity_; }

 private:
  // libFuzzer's timer signal may cut a blocking call short: connect() then
  // goes on by itself, and OpenSSL asks for the handshake to be resumed.
  bool Connect(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) return false;
    pollfd polled{fd_, POLLOUT, 0};
    while (::poll(&polled, 1, 2000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    return (polled.revents & POLLOUT) && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  bool Handshake() {
    const Clock::time_point end = Clock::now() + 2s;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_connect(ssl_);
      if (result == 1) return true;
      const int error = SSL_get_error(ssl_, result);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || Clock::now() >= end) return false;
    }
  }
  void Drop() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string received_;
  bool closed_ = false;
  Clock::time_point closedAt_;
  Clock::time_point lastActivity_;
};

struct Response {
  int status = 0;
  std::string reason;
  bool close = false;
  std::string body;

  // What a connection shed for room, or refused over the limit, is told.
  bool Shed() const { return status == 503 && reason == "Service Unavailable" && close; }
};

// The responses in the bytes; false when they are not well-formed responses
// (a partial last one is left out).
bool SplitResponses(std::string_view text, std::vector<Response>* responses) {
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return text.size() < 4096;
    const std::string_view head = text.substr(0, end + 2);
    if (head.substr(0, 9) != "HTTP/1.1 " || head.size() < 12) return false;
    Response response;
    response.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    response.reason = std::string(head.substr(13, head.find("\r\n") - std::min<std::size_t>(13, head.find("\r\n"))));
    std::size_t length = 0;
    const std::size_t field = head.find("\r\nContent-Length: ");
    if (field != std::string_view::npos) length = std::strtoul(std::string(head.substr(field + 18, 12)).c_str(), nullptr, 10);
    else if (response.status != 100) return false;
    response.close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    if (text.size() < end + 4 + length) return true;
    response.body = std::string(text.substr(end + 4, length));
    text.remove_prefix(end + 4 + length);
    if (response.status != 100) responses->push_back(std::move(response));
  }
  return true;
}

// A whole, well-formed request; its answer's body is returned through *owed.
std::string WholeRequest(Script& script, const std::string& id, std::string* owed, bool* ends) {
  const uint8_t shape = script.Byte();
  const bool post = shape & 1;
  const bool slow = shape & 2;
  const bool close = (shape & 0x0C) == 0x04;
  const bool v10 = (shape & 0x0C) == 0x08;
  const bool expect = shape & 0x10;
  const bool highBytes = shape & 0x20;
  std::string target = (post ? "/" : "/?cb&") + id + (slow ? "slow" : "") + (highBytes ? "\xC3\xA9\xFF" : "") + "&_";
  std::string request = std::string(post ? "POST " : "GET ") + target + (v10 ? " HTTP/1.0" : " HTTP/1.1") +
                        "\r\nHost: localhost\r\n";
  if (close) request += "Connection: close\r\n";
  std::string body;
  if (post) {
    body = "body " + id + std::string(shape >> 6, 'x');
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (expect) request += "Expect: 100-continue\r\n";
  }
  request += "\r\n" + body;
  *owed = target + "|" + body;
  *ends = close || v10;
  return request;
}

// Heads the reader must refuse, with their status.
struct Hostile {
  const char* request;
  int status;
};
const Hostile kHostile[] = {
    {"GET /?cb&x&_ HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
    {"GET /?cb&x&_ HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\nOrigin: https://b.example\r\n\r\n", 403},
    {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length 5\r\n\r\nhello", 400},
    {"POST / HTTP/1.1\r\nHost: localhost\r\n\r\nhello", 411},
    {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
    {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello", 400},
    {"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
    {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999\r\n\r\n", 413},
    {"GET /?cb&x&_ HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n", 400},
    {"PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi", 503},
    {"GET /?cb&x&_ HTTP/2.0\r\nHost: localhost\r\n\r\n", 400},
    {"GET /?cb&x&_ HTTP/1.1\r\nHost: localhost\r\n folded\r\n\r\n", 400},
    {"GET /?cb&x&_ HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400},
    {"GET /?cb&x&_ HTTP/1.0\r\n\r\n", 400},
    {"GET /?cb\x01&_ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
};

// Sends the bytes in up to four pieces cut where the script says.
bool SendInPieces(Connection& connection, Script& script, const std::string& bytes) {
  const int pieces = 1 + script.Byte() % 4;
  std::size_t from = 0;
  for (int i = 1; i < pieces && from < bytes.size(); ++i) {
    const std::size_t cut = from + script.Byte() % (bytes.size() - from);
    if (!connection.Send(std::string_view(bytes).substr(from, cut - from))) return false;
    from = cut;
    if (script.Byte() & 1) std::this_thread::sleep_for(1ms);
  }
  return connection.Send(std::string_view(bytes).substr(from));
}

void Check(bool holds, const std::string& what, const Connection& connection) {
  if (holds) return;
  std::string seen = connection.received().substr(0, 600);
  for (char& c : seen) {
    if (c == '\r') c = '~';
  }
  Fail(what + "; received:\n" + seen);
}

// What the server sent on a connection it has closed (or not) is what the
// client's actions owed it.
void Judge(const Connection& c, bool strict, bool few) {
  std::vector<Response> responses;
  Check(SplitResponses(c.received(), &responses), "a response that is not HTTP", c);
  if (few && !responses.empty() && responses.back().Shed()) {
    Check(responses.size() - 1 <= c.expected.size(), "answers before the shedding that were not owed", c);
    for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
      Check(responses[i].status == 200 && responses[i].body == c.expected[i], "answer " + std::to_string(i) + " wrong", c);
    }
    return;
  }
  if (c.ending == Ending::kAnything || !strict) {
    for (std::size_t i = 0; i < std::min(responses.size(), c.expected.size()); ++i) {
      Check(responses[i].body == c.expected[i], "an answer out of order", c);
    }
    return;
  }
  const std::size_t owed = c.expected.size() + (c.ending == Ending::kRefusal ? 1 : 0);
  Check(responses.size() == owed,
        "answers: " + std::to_string(responses.size()) + " instead of " + std::to_string(owed), c);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    Check(responses[i].status == 200 && responses[i].body == c.expected[i], "answer " + std::to_string(i) + " wrong", c);
  }
  if (c.ending == Ending::kRefusal) {
    Check(responses.back().status == c.refusal && responses.back().close,
          "refusal " + std::to_string(c.refusal) + " expected", c);
  }
}

// One request on a fresh connection is answered, and the connection closed,
// within two seconds (at once but for a loaded machine). On the server of two
// connections it may be told 503 while both are in service; it asks again.
void Probe(int port, bool tls, bool few) {
  const Clock::time_point asked = Clock::now();
  for (;;) {
    Connection probe(port, tls);
    probe.ending = Ending::kClose;
    probe.expected.push_back("/?cb&probe&_|");
    probe.Send("GET /?cb&probe&_ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    while (!probe.closed() && Clock::now() - asked < 2s) probe.Read(10ms);
    Check(probe.closed(), "a fresh connection's request was neither answered nor closed within 2 s", probe);
    std::vector<Response> responses;
    if (few && SplitResponses(probe.received(), &responses) && responses.size() == 1 && responses[0].Shed() &&
        Clock::now() - asked < 2s) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    Judge(probe, true, false);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  const uint8_t first = script.Byte();
  const bool tls = first & 1;
  const bool few = first & 2;
  const int port = ServerFor(tls, few).port();
  const Clock::time_point start = Clock::now();

  std::vector<std::unique_ptr<Connection>> all;
  Connection* slots[kSlots] = {};
  int requestCount = 0;
  // The connection in a slot that can still take requests, opened when needed.
  auto open = [&](std::size_t slot) -> Connection& {
    if (slots[slot] == nullptr || slots[slot]->ending != Ending::kOpen || slots[slot]->closed()) {
      all.push_back(std::make_unique<Connection>(port, tls));
      slots[slot] = all.back().get();
    }
    return *slots[slot];
  };

  for (std::size_t n = 0; n < kMaxOperations && !script.empty(); ++n) {
    const uint8_t op = script.Byte();
    const std::size_t slot = (op >> 3) % kSlots;
    Connection& c = open(slot);
    switch (op & 7) {
      case 0:
      case 1: {  // whole requests, pipelined
        const int count = 1 + (op >> 5) % 4;
        std::string bytes;
        for (int i = 0; i < count && c.ending == Ending::kOpen; ++i) {
          std::string owed;
          bool ends = false;
          bytes += WholeRequest(script, std::to_string(slot) + "-" + std::to_string(requestCount++), &owed, &ends);
          c.expected.push_back(owed);
          if (ends) c.ending = Ending::kClose;
        }
        if (!SendInPieces(c, script, bytes)) c.ending = Ending::kAnything;
        break;
      }
      case 2: {  // a hostile head
        const Hostile& hostile = kHostile[script.Byte() % std::size(kHostile)];
        c.ending = Ending::kRefusal;
        c.refusal = hostile.status;
        SendInPieces(c, script, hostile.request);
        break;
      }
      case 3: {  // raw bytes
        c.ending = Ending::kAnything;
        c.Send(script.Bytes(script.Byte() % 64));
        break;
      }
      case 4: {  // a request cut short
        std::string owed;
        bool ends = false;
        const std::string request = WholeRequest(script, "cut", &owed, &ends);
        c.ending = Ending::kAnything;
        c.Send(std::string_view(request).substr(0, script.Byte() % request.size()));
        break;
      }
      case 5:  // the end of the client's sending
        c.HalfClose(op & 0x20);
        if (c.ending == Ending::kOpen) c.ending = Ending::kHalfClose;
        break;
      case 6:  // gone: closed or reset
        c.Close(op & 0x20);
        c.ending = Ending::kGone;
        break;
      case 7:
        if (op & 0x20) {
          std::this_thread::sleep_for(std::chrono::milliseconds(script.Byte() % 5));
        } else {
          for (auto& each : all) {
            if (each->ending != Ending::kGone) each->Read(0ms);
          }
        }
        break;
    }
  }
  const bool strict = Clock::now() - start < kScriptLimit;

  // A fresh connection's request is answered at once, whatever the others
  // are still doing.
  Probe(port, tls, few);

  // Every connection still open must end by its deadline.
  const auto limit = ShortDeadlines().requestTime + ShortDeadlines().sendTime + ShortDeadlines().lingerTime +
                     kEndSlack;
  for (;;) {
    bool waiting = false;
    for (auto& c : all) {
      if (c->ending == Ending::kGone || c->closed()) continue;
      if (Clock::now() - c->lastActivity() > limit) Check(false, "the connection outlived its deadline", *c);
      c->Read(5ms);
      waiting = waiting || !c->closed();
    }
    if (!waiting) break;
  }
  for (auto& c : all) {
    if (c->ending != Ending::kGone) Judge(*c, strict, few);
  }
  // And once they are gone.
  Probe(port, tls, few);
  return 0;
}
