#include "CacheDownload.h"

#include "Diagnostics.h"
#include "HttpClient.h"

bool DownloadToCache(const std::string& url, const std::string& target, int64_t maxBytes) {
  pemu::HttpOptions options;
  options.maxBodyBytes = maxBytes;
  const pemu::HttpResponse reply = pemu::HttpClient::Download(url, target, options);
  if (!reply.error.empty()) {
    pemu::DiagError() << reply.error << "\n";
    return false;
  }
  if (reply.status != 200) {
    pemu::DiagError() << "HTTP status " << reply.status << ": " << url << "\n";
    return false;
  }
  return true;
}
