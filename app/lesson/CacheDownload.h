// Downloads into the cache folder: sentence files, packages and sound
// effects all come this way.
#pragma once

#include <cstdint>
#include <string>

// Fetches an http or https URL (UTF-8) into target through the program's
// HTTP client: the body goes to a temporary file that replaces target only
// when all of it arrived with status 200 and no larger than maxBytes. true
// then; otherwise target is left as it was and the reason is written to the
// error stream. The file is readable by its owner only. writeError (when
// given) receives the errno of a failed write of the file (ENOSPC when the
// disk is full), 0 when the transfer failed otherwise.
bool DownloadToCache(const std::string& url, const std::string& target, int64_t maxBytes,
                     int* writeError = nullptr);


// At start-up: removes the temporary files that killed downloads, writes and
// MP3 conversions left in the cache folder (and its sub-folders) and in the
// user model folder (see AtomicFile). Files that a live writer holds, in this
// or another process, and every other file stay. The number removed.
int RemoveStaleDownloads();
