#include "platform/http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/files/AtomicFile.h"
#include "platform/http/HttpUrl.h"
#include "platform/settings/Settings.h"

namespace pemu {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting transfer looks at the abort flag and the stall clock.
constexpr int kPollMilliseconds = 50;

std::atomic<bool> g_aborted{false};
std::atomic<bool> g_interrupted{false};
std::mutex g_activeMutex;
std::set<CURLM*> g_active;  // transfers in progress, woken by AbortAll() and Interrupt()

// Shut-down has stopped calls with these options.
bool StoppedForAll(const HttpOptions& options) {
  return HttpClient::Aborted() || (!options.spareOnInterrupt && HttpClient::Interrupted());
}

void WakeActive() {
  std::lock_guard lock(g_activeMutex);
  for (CURLM* multi : g_active) curl_multi_wakeup(multi);
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL's scheme in lower case, or nothing when it does not parse.
std::optional<std::string> SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string result(scheme);
  curl_free(scheme);
  return result;
}

bool IsHttp(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https");
}

// Why the client will not call url, which ParseHttpUrl refuses: the client
// calls only http and https URLs whose host and port libcurl reads as they
// are written, so that whether a proxy may carry the call is judged on the
// host it goes to.
std::string RefusalOf(const std::string& url) {
  if (!IsHttp(SchemeOf(url))) return "Only http and https URLs are supported: " + url;
  return "URL refused: its host or port is not written in the one plain form the program calls: " + url;
}

// The scheme and authority of a redirect's Location header as the server
// wrote it, completed by the scheme of from, for judging before libcurl
// rewrites it ("127.1" becomes 127.0.0.1); nothing for a path on the same
// host. A Location with a scheme but no "//" is left whole, which
// ParseHttpUrl refuses.
std::optional<std::string> WrittenAuthority(std::string_view location, const std::string& from) {
  const std::size_t colon = location.find(':');
  const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                         location.find_first_of("/?#") > colon;
  std::string absolute;
  if (hasScheme) {
    absolute = location;
  } else if (location.substr(0, 2) == "//") {
    absolute = SchemeOf(from).value_or("http") + ":" + std::string(location);
  } else {
    return std::nullopt;
  }
  const std::size_t start = absolute.find("://");
  if (start == std::string::npos) return absolute;
  const std::size_t end = absolute.find_first_of("/?#\\", start + 3);
  return absolute.substr(0, end) + "/";
}

// Adds the CA file of the settings to the certificates the connection trusts.
CURLcode TrustExtraCa(CURL*, void* context, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  const auto* file = static_cast<const std::string*>(path);
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

enum class Method { kGet, kPost };

// The request body of a POST: fixed bytes or a reader.
struct RequestBody {
  std::string_view contentType;
  std::string_view bytes;
  const HttpBodyReader* reader = nullptr;
};

// One call: the request, its redirects and where the reply body goes.
class Transfer {
 public:
  Transfer(const HttpOptions& options, AtomicFile* file) : options_(options), file_(file) {}

  HttpResponse Run(std::string url, Method method, RequestBody body);

 private:
  enum class Stop { kNone, kAborted, kStalled, kTimedOut, kOverCap, kFileFailed, kReaderFailed };

  // One request to target without following redirects, never through a
  // proxy when target reaches this machine. Returns curl's result. redirect
  // receives libcurl's URL of a redirect's target and location the Location
  // header as it came.
  CURLcode Perform(const std::string& url, const HttpUrl& target, Method method, const RequestBody& body,
                   HttpResponse& response, std::string& redirect, std::string& location);
  CURLcode Drive(CURL* easy);
  std::string Describe(CURLcode code, const std::string& url) const;

  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

  const HttpOptions& options_;
  AtomicFile* file_;  // downloads only
  CURL* easy_ = nullptr;
  std::string* body_ = nullptr;
  const HttpBodyReader* reader_ = nullptr;
  std::int64_t received_ = 0;
  Stop stop_ = Stop::kNone;
  curl_off_t moved_ = 0;
  Clock::time_point lastMove_;
  std::optional<Clock::time_point> deadline_;  // of the whole call, redirects included
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string caFile_;
};

HttpResponse Transfer::Run(std::string url, Method method, RequestBody body) {
  HttpResponse response;
  if (StoppedForAll(options_)) {
    response.error = "Transfer aborted: " + url;
    return response;
  }
  std::optional<HttpUrl> parts = ParseHttpUrl(url);
  if (!parts) {
    response.error = RefusalOf(url);
    return response;
  }
  caFile_ = Settings::GetString(kCaFileKey);
  if (options_.totalTimeout.count() > 0) deadline_ = Clock::now() + options_.totalTimeout;
  for (int redirects = 0;; ++redirects) {
    std::string next, location;
    response = HttpResponse();
    CURLcode code = Perform(url, *parts, method, body, response, next, location);
    if (code != CURLE_OK) {
      response.error = Describe(code, url);
      if (stop_ == Stop::kFileFailed) response.fileError = file_->errorCode();
      return response;
    }
    if (next.empty() || !options_.followRedirects) return response;
    if (redirects == HttpClient::kMaxRedirects) {
      response.error = "Too many redirects (more than " +
                       std::to_string(HttpClient::kMaxRedirects) + "): " + url;
      return response;
    }
    std::optional<std::string> from = SchemeOf(url), to = SchemeOf(next);
    if (!IsHttp(to)) {
      response.error = "Redirect to a URL that is not http or https refused: " + next;
      return response;
    }
    parts = ParseHttpUrl(next);
    const std::optional<std::string> written = WrittenAuthority(location, url);
    const std::optional<HttpUrl> writtenParts = written ? ParseHttpUrl(*written) : parts;
    if (!parts || !writtenParts || writtenParts->origin != parts->origin) {
      response.error = "Redirect to a URL whose host or port is not written in the one plain form the "
                       "program calls refused: " + location;
      return response;
    }
    if (*from == "https" && *to == "http") {
      response.error = "Redirect from https to http refused: " + next;
      return response;
    }
    // As browsers do: 303, and 301/302 after a POST, continue with a GET.
    if (method == Method::kPost && response.status != 307 && response.status != 308) {
      method = Method::kGet;
    } else if (method == Method::kPost && body.reader != nullptr) {
      response.error = "A streamed request body cannot be sent again after a redirect: " + url;
      return response;
    }
    url = std::move(next);
  }
}

CURLcode Transfer::Perform(const std::string& url, const HttpUrl& target, Method method,
                           const RequestBody& body, HttpResponse& response, std::string& redirect,
                           std::string& location) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return CURLE_OUT_OF_MEMORY;
  easy_ = easy.get();
  body_ = &response.body;
  received_ = 0;
  stop_ = Stop::kNone;
  errorBuffer_[0] = '\0';

  curl_slist* headers = nullptr;
  for (const std::string& line : options_.headers) {
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // send bodies without waiting for 100
  if (method == Method::kPost) {
    std::string type = "Content-Type: " + std::string(body.contentType);
    headers = curl_slist_append(headers, type.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // A proxy of the environment would carry a request to this machine's own
  // servers, keys and all, off the machine: those go direct.
  if (target.IsLoopback()) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, TrustExtraCa);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &caFile_);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes));
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  if (method == Method::kPost && body.reader != nullptr) {
    reader_ = body.reader;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  } else if (method == Method::kPost) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.bytes.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
  }

  CURLcode code = Drive(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* next = nullptr;
  if (code == CURLE_OK && status >= 300 && status < 400 &&
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
    redirect = next;
    curl_header* header = nullptr;
    if (curl_easy_header(e, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      location = header->value;
    }
  }
  easy_ = nullptr;
  return code;
}

// Runs the transfer, waking regularly (and at once on AbortAll) to check the
// abort flag and the stall clock.
CURLcode Transfer::Drive(CURL* easy) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  {
    std::lock_guard lock(g_activeMutex);
    g_active.insert(multi.get());
  }
  moved_ = 0;
  lastMove_ = Clock::now();
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (StoppedForAll(options_) || (options_.cancel && options_.cancel->load())) {
      stop_ = Stop::kAborted;
    }
    // While connecting (TLS handshake included) the connect timeout applies.
    curl_off_t connected = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
    if (connected == 0) lastMove_ = Clock::now();
    if (Clock::now() - lastMove_ > options_.stallTimeout) stop_ = Stop::kStalled;
    if (deadline_ && Clock::now() > *deadline_) stop_ = Stop::kTimedOut;
    if (stop_ != Stop::kNone) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr);
  }
  {
    std::lock_guard lock(g_activeMutex);
    g_active.erase(multi.get());
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

std::string Transfer::Describe(CURLcode code, const std::string& url) const {
  switch (stop_) {
    case Stop::kAborted: return "Transfer aborted: " + url;
    case Stop::kStalled:
      return "No data for " + std::to_string(options_.stallTimeout.count()) + " ms: " + url;
    case Stop::kTimedOut:
      return "No complete reply within " + std::to_string(options_.totalTimeout.count()) +
             " ms: " + url;
    case Stop::kFileFailed: return file_->error();
    case Stop::kReaderFailed: return "The request body could not be read: " + url;
    case Stop::kOverCap: break;
    case Stop::kNone:
      if (code != CURLE_FILESIZE_EXCEEDED) {
        return url + ": " + (errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code));
      }
      break;
  }
  return "Reply larger than " + std::to_string(options_.maxBodyBytes) + " bytes: " + url;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (StoppedForAll(t->options_)) {
    t->stop_ = Stop::kAborted;
    return 0;
  }
  t->received_ += static_cast<std::int64_t>(n);
  if (t->received_ > t->options_.maxBodyBytes) {
    t->stop_ = Stop::kOverCap;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (t->file_ == nullptr) {
    t->body_->append(data, n);
  } else if (status == 200 && !t->file_->Write(data, n)) {
    t->stop_ = Stop::kFileFailed;
    return 0;
  }
  return n;
}

size_t Transfer::OnRead(char* buffer, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (StoppedForAll(t->options_)) {
    t->stop_ = Stop::kAborted;
    return CURL_READFUNC_ABORT;
  }
  std::ptrdiff_t n = (*t->reader_)(buffer, size * count);
  if (n < 0 || static_cast<size_t>(n) > size * count) {
    t->stop_ = Stop::kReaderFailed;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (dlnow + ulnow != t->moved_) {
    t->moved_ = dlnow + ulnow;
    t->lastMove_ = Clock::now();
  }
  if (StoppedForAll(t->options_)) {
    t->stop_ = Stop::kAborted;
    return 1;
  }
  return 0;
}

}  // namespace

HttpResponse HttpClient::Get(const std::string& url, const HttpOptions& options) {
  InitCurlOnce();
  return Transfer(options, nullptr).Run(url, Method::kGet, {});
}

HttpResponse HttpClient::Download(const std::string& url, const std::string& target,
                                  const HttpOptions& options) {
  AtomicFile file;
  if (!file.Open(target, 0600)) {
    HttpResponse response;
    response.error = file.error();
    response.fileError = file.errorCode();
    return response;
  }
  HttpResponse response = DownloadInto(url, file, options);
  if (response.error.empty() && !file.Commit()) {
    response.error = file.error();
    response.fileError = file.errorCode();
  }
  return response;  // file discards itself unless committed
}

HttpResponse HttpClient::DownloadInto(const std::string& url, AtomicFile& file,
                                      const HttpOptions& options) {
  InitCurlOnce();
  HttpResponse response;
  if (StoppedForAll(options)) {
    response.error = "Transfer aborted: " + url;
    return response;
  }
  response = Transfer(options, &file).Run(url, Method::kGet, {});
  if (response.error.empty() && response.status != 200) {
    response.error = "HTTP status " + std::to_string(response.status) + ": " + url;
  }
  return response;
}

HttpResponse HttpClient::Post(const std::string& url, std::string_view contentType,
                              std::string_view body, const HttpOptions& options) {
  InitCurlOnce();
  return Transfer(options, nullptr).Run(url, Method::kPost, {contentType, body, nullptr});
}

HttpResponse HttpClient::PostStream(const std::string& url, std::string_view contentType,
                                    const HttpBodyReader& reader, const HttpOptions& options) {
  InitCurlOnce();
  return Transfer(options, nullptr).Run(url, Method::kPost, {contentType, {}, &reader});
}

void HttpClient::AbortAll() {
  g_aborted.store(true);
  WakeActive();
}

bool HttpClient::Aborted() { return g_aborted.load(); }

void HttpClient::Interrupt() {
  g_interrupted.store(true);
  WakeActive();
}

bool HttpClient::Interrupted() { return g_interrupted.load(); }

void HttpClient::ResumeAfterAbort() {
  g_aborted.store(false);
  g_interrupted.store(false);
}

}  // namespace pemu
