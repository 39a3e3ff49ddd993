#include "app/lesson/CacheDownload.h"

#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "platform/folders/Folders.h"
#include "platform/http/HttpClient.h"

bool DownloadToCache(const std::string& url, const std::string& target, int64_t maxBytes,
                     int* writeError) {
  pemu::HttpOptions options;
  options.maxBodyBytes = maxBytes;
  const pemu::HttpResponse reply = pemu::HttpClient::Download(url, target, options);
  if (writeError != nullptr) *writeError = reply.fileError;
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

int RemoveStaleDownloads() {
  const std::string cache = pemu::CacheFolder();
  int removed = pemu::RemoveStaleTemporariesIn(cache);
  const std::string roaming = pemu::RoamingDataFolder();
  if (!roaming.empty()) removed += pemu::RemoveStaleTemporariesIn(roaming + "Pemu10/");
  // Not only downloads: takes, their MP3 copies and the preferences are
  // written through temporaries too.
  if (removed > 0) {
    pemu::DiagError() << "Removed " << removed
                      << " temporary file(s) of writes an earlier run left unfinished\n";
  }
  return removed;
}
