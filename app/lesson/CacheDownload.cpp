#include "app/lesson/CacheDownload.h"

#include <dirent.h>

#include <cctype>
#include <string_view>

#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "platform/folders/Folders.h"
#include "platform/http/HttpClient.h"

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

namespace {

bool AllOf(std::string_view text, int (*is)(int)) {
  for (const char c : text) {
    if (!is(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "KivoAutoRecord<index>.mp3.XXXXXX": an upload's MP3 before its rename.
bool IsTakeConversionName(std::string_view name) {
  constexpr std::string_view kStart = "KivoAutoRecord", kEnd = ".mp3.";
  constexpr size_t kRandom = 6;
  if (!name.starts_with(kStart) || name.size() < kStart.size() + 1 + kEnd.size() + kRandom) {
    return false;
  }
  std::string_view index = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size() - kRandom);
  if (index.starts_with('-')) index.remove_prefix(1);
  return !index.empty() && AllOf(index, isdigit) &&
         name.substr(name.size() - kEnd.size() - kRandom, kEnd.size()) == kEnd &&
         AllOf(name.substr(name.size() - kRandom), isalnum);
}

// The MP3s of uploads that were killed while converting.
int RemoveStaleTakeConversions(const std::string& cacheFolder) {
  DIR* dir = ::opendir(cacheFolder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsTakeConversionName(entry->d_name) &&
        pemu::RemoveUnlessHeld(cacheFolder + entry->d_name)) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

int RemoveStaleDownloads() {
  const std::string cache = pemu::CacheFolder();
  int removed = pemu::RemoveStaleTemporariesIn(cache);
  if (!cache.empty()) removed += RemoveStaleTakeConversions(cache);
  const std::string roaming = pemu::RoamingDataFolder();
  if (!roaming.empty()) removed += pemu::RemoveStaleTemporariesIn(roaming + "Pemu10/");
  if (removed > 0) {
    pemu::DiagError() << "Removed " << removed
                      << " unfinished download file(s) of an earlier run\n";
  }
  return removed;
}
