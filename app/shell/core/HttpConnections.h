// The connections of one local server, read on one event-loop thread: the
// loop accepts, reads each request whole (request line, headers, body) within
// a time limit, and hands only complete requests to the worker pool. A slow or
// silent client therefore holds a socket, never a thread, and cannot keep the
// others waiting. Each connection has one request in service at a time, so
// pipelined requests are answered one after another in their order; a client
// that half-closes after sending still gets its answer.
//
// Limits (HttpConnectionOptions): a request line of at most 8 KiB (414), 64
// KiB of header fields (431), a body of at most maxBodyBytes (413), one
// Content-Length for a POST and no chunked body (411), a Content-Length that
// is one number (400). At maxConnections the oldest connection whose
// request has not yet arrived whole is shed to make room for a new one.
// An answer whose command ran but that cannot be sent is noted in the log.
//
//   HttpConnections connections(options, {v4Socket, v6Socket}, tlsContext, pool,
//                               [](const Request& r) { return r.method == "GET" ? 0 : 503; },
//                               [](const Request& r, Response& answer) { ... });
//   connections.Start();
//   ...
//   connections.Stop();  // closes the sockets once every request in service is answered
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

class WorkerPool;

struct HttpConnectionOptions {
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxTargetBytes = 8192;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxConnections = 256;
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
  // Decides on a request whose header fields are in: 0 to read its body and
  // serve it, else the status it is answered with at once (loop thread).
  using Screen = std::function<int(const httplib::Request&)>;
  // Answers a whole request (a worker thread). A 200 answer means its command ran.
  using Serve = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Takes the listening sockets; tls null: plain HTTP.
  HttpConnections(const HttpConnectionOptions& options, std::vector<int> listeners, SSL_CTX* tls,
                  WorkerPool* pool, Screen screen, Serve serve);
  ~HttpConnections();  // Stop()
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // Starts the loop.
  bool Start();
  // Stops accepting, drops connections waiting for a request, waits until
  // every request in service is answered and sent (at most sendTime), and
  // closes everything.
  void Stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

// Reads a request line and header fields (head: the bytes before the blank
// line) into request: 0, or the status of the fault (400; 414 for a target
// longer than maxTarget). Field values lose their outer blanks.
int ParseRequestHead(std::string_view head, std::size_t maxTarget, httplib::Request* request);

// The status line's reason for a status; 503 is "Not Implemented" for a
// method other than GET and POST.
const char* ReasonOf(int status, const std::string& method);
