// The program's one HTTP client (libcurl), for every download, upload and
// service call.
//
// - Only http and https URLs whose host and port libcurl reads as they are
//   written (ParseHttpUrl), also after redirects, where the Location header
//   as the server wrote it is judged too: at most kMaxRedirects are followed,
//   never from https to http, and none when the options say so (requests
//   that carry a key). A URL refused is refused before any connection.
// - TLS verification is always on, against the system's CAs plus the PEM file
//   that the caFile setting names; nothing turns it off.
// - A connect timeout, a stall timeout (no byte moved) and a cap on the reply
//   body bound every call; a total timeout may bound it too.
// - Download() writes to a temporary file beside the target, which replaces
//   the target only when the whole body arrived with status 200; on any other
//   outcome the old target is unchanged and no temporary file is left (one
//   that a killed run left goes in the start-up sweep). The file is private
//   to its owner (mode 0600).
// - Interrupt() (shut-down's first step) stops transfers in progress and
//   fails later ones, except calls whose options spare them; AbortAll() (the
//   end of shut-down) stops those too.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy),
//   except for hosts that reach this machine (HttpUrl::IsLoopback, judged on
//   the host libcurl connects to), which never go through a proxy.
// - Nothing throws: every call returns a response with the status and, when
//   the call failed, a clear error text. Error texts name the URL, so keys
//   belong in headers or bodies, never in URLs.
//
//   pemu::HttpResponse reply = pemu::HttpClient::Post(url, "application/x-www-form-urlencoded",
//                                                     "Versions=" + json);
//   if (!reply.ok()) pemu::DiagError() << reply.error << "\n";
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu {

class AtomicFile;

struct HttpOptions {
  std::vector<std::string> headers;  // extra request header lines, "Name: value"
  std::string userAgent = "Pemu10";
  bool followRedirects = true;  // false: a 3xx reply is returned as it is
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds stallTimeout{30000};  // longest time without a byte moving
  std::chrono::milliseconds totalTimeout{0};      // longest time for the whole call; 0: none
  std::int64_t maxBodyBytes = std::int64_t{64} << 20;  // cap of the reply body
  // When given, setting it stops this call as AbortAll() would (within about
  // 50 ms); it must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Interrupt() lets this call go on; only AbortAll() stops it. For transfers
  // no command waits for (uploads of the learner's takes), which shut-down
  // lets finish within its grace.
  bool spareOnInterrupt = false;
};

struct HttpResponse {
  int status = 0;      // the final reply's HTTP status; 0 when none arrived
  std::string body;    // the reply body (memory requests only)
  std::string error;   // why the call failed; empty when it did not
  int fileError = 0;   // downloads: errno of the file's failed write (ENOSPC); 0 otherwise

  // The call completed and the server answered with a 2xx status.
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

// Supplies a streamed request body: writes up to capacity bytes to buffer and
// returns their number; 0 ends the body; a negative value fails the request.
// It may block until it has data (for example audio still being recorded).
using HttpBodyReader = std::function<std::ptrdiff_t(char* buffer, std::size_t capacity)>;

class HttpClient {
 public:
  static constexpr int kMaxRedirects = 5;

  // GET; the reply body (of any status) is returned in memory.
  static HttpResponse Get(const std::string& url, const HttpOptions& options = {});
  // GET into the file target (its folder must exist); see above.
  static HttpResponse Download(const std::string& url, const std::string& target,
                               const HttpOptions& options = {});
  // GET into an open AtomicFile, which the caller checks and commits (or
  // discards); an error unless the whole body arrived with status 200.
  static HttpResponse DownloadInto(const std::string& url, AtomicFile& file,
                                   const HttpOptions& options = {});
  // POST of body with the given content type (a form, XML, multipart, ...).
  static HttpResponse Post(const std::string& url, std::string_view contentType,
                           std::string_view body, const HttpOptions& options = {});
  // POST whose body is read from reader while it is sent (chunked).
  static HttpResponse PostStream(const std::string& url, std::string_view contentType,
                                 const HttpBodyReader& reader, const HttpOptions& options = {});

  // Stops every transfer in progress and fails every later call, for good
  // (shut-down). Safe from any thread.
  static void AbortAll();
  static bool Aborted();
  // Stops every transfer in progress and fails every later call, for good,
  // except calls whose options spare them: the first step of shut-down, so
  // that a command waiting for a transfer returns at once. Safe from any
  // thread.
  static void Interrupt();
  static bool Interrupted();
  // Lifts AbortAll() and Interrupt() again; for tests only.
  static void ResumeAfterAbort();
};

}  // namespace pemu
