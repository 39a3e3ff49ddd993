// The connections of one local server, served by one event-loop thread: the
// loop accepts, does the TLS handshakes, reads each request whole (request
// line, headers, body) within a time limit and hands it to Serve. Serve
// answers at once, or later from any thread with Answer(), which wakes the
// loop; an answer given with a due time is held by the loop until then. A
// slow or silent client therefore holds a socket, never a thread, and cannot
// keep the others waiting. Each connection has one request in service at a
// time, so pipelined requests are answered one after another in their order;
// a client that half-closes after sending still gets its answer.
//
// Limits (HttpConnectionOptions): a request line of at most maxTargetBytes
// (414), maxHeaderBytes of header fields (431), a body of at most
// maxBodyBytes (413), a Content-Length for a POST and no chunked body (411),
// one Content-Length field that is a plain number (400). Each connection
// gets a bounded share of each turn of the loop (a few requests, a few
// reads), so one that pipelines without end holds up nobody. At
// maxConnections the oldest connection whose request has not yet arrived
// whole is shed to make room for a new one; when none can be, the new one is
// refused. Either way the client gets 503 "Service Unavailable" with
// Connection: close, never a silent close. An answer whose command ran (200)
// but that cannot be sent is noted in the log.
//
//   HttpConnections connections(options, {v4Socket, v6Socket}, tlsContext,
//       [](const HttpRequest& r, HttpAnswer*) -> std::optional<HttpAnswer> {
//         if (r.method == "GET") return std::nullopt;
//         return HttpAnswer{.status = 405};
//       },
//       [&](const HttpRequest& r, HttpConnections::Ticket ticket, HttpAnswer* now) {
//         queue.Push(ticket, r.body);  // the command thread calls Answer(ticket, ...)
//         return false;
//       });
//   connections.Start();
//   ...
//   connections.Stop();  // closes the sockets once every request in service is answered
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/types.h>

#include "app/shell/core/HttpMessages.h"

struct HttpConnectionOptions {
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxTargetBytes = 8192;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Open connections; beyond it the oldest one whose request has not arrived
  // whole is shed (answered 503) for a new one. Each has at most one request
  // in service, so this also bounds the requests in service.
  std::size_t maxConnections = 256;
  // Connections being sent their 503 (shed, or over the limit) besides the
  // open ones; beyond it the oldest of them is closed outright. Each holds
  // its socket and TLS state for at most lingerTime after its 503 left.
  std::size_t maxRefusing = 1024;
  // A whole request must arrive within this, counted from the connection (or
  // from the first byte of a later request on it).
  std::chrono::milliseconds requestTime{10000};
  // How long a connection may wait for its next request.
  std::chrono::milliseconds idleTime{5000};
  // How long an answer may take to leave.
  std::chrono::milliseconds sendTime{10000};
  // After a refusal the rest of the request is read and dropped for this
  // long, so that closing does not reset the connection before the answer is
  // read.
  std::chrono::milliseconds lingerTime{2000};
};

class HttpConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // Names a request in service; its answer is given with it.
  using Ticket = std::uint64_t;
  // Decides on a request whose header fields are in (loop thread): the
  // answer it is refused with at once (the connection then closes), or
  // nullopt to read its body and serve it. What it writes to *begun (fields
  // its decision puts in the answer, say) is handed to Serve as *now.
  using Screen = std::function<std::optional<HttpAnswer>(const HttpRequest&, HttpAnswer* begun)>;
  // Takes a whole request (loop thread), *now holding what Screen began:
  // true when *now holds its answer, false when it is answered later
  // through Answer(ticket, ...).
  using Serve = std::function<bool(const HttpRequest&, Ticket, HttpAnswer* now)>;

  // Takes the listening sockets; tls null: plain HTTP.
  HttpConnections(const HttpConnectionOptions& options, std::vector<int> listeners, SSL_CTX* tls, Screen screen,
                  Serve serve);
  ~HttpConnections();  // Stop()
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // Starts the loop.
  bool Start();
  // The answer of a request Serve kept, from any thread; it is sent once
  // `due` has come (at once when it has), or at once after SendHeldAnswers.
  void Answer(Ticket ticket, HttpAnswer answer, Clock::time_point due = {});
  // From any thread: answers held and answers given from now on are sent at
  // once (shut-down).
  void SendHeldAnswers();
  // Stops accepting, drops connections waiting for a request, sends held
  // answers at once, waits until every request in service is answered and
  // sent (at most sendTime), and closes everything.
  void Stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};
