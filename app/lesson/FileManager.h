// The per-user cache folder, where every downloaded and generated file of the
// lesson workflow lives (sentence files and packages, sound effects,
// recordings, the log, the preference file), and the deletion of cached files
// by name ending (the DEL_CACHED_DATA command).
//
//   CFileManager files;
//   files.DeleteCacheFiles(files.GetCacheFolder(), {L"vdas", L"vda", L"mp3"});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/notifier/Notifier.h"

class CFileManager {
 public:
  // Finds the cache folder and creates it when missing; a box (warning icon)
  // tells when the folder cannot be found (the path stays empty) or created.
  CFileManager();

  // The cache folder, ending in '/'; empty when it cannot be found.
  const std::filesystem::path& CacheFolderPath() const { return m_cacheFolder; }
  // The same as a wide string, for DeleteCacheFiles.
  std::wstring GetCacheFolder() const;

  // Deletes, in folder and every real folder below it, the files whose names
  // end in one of the endings (case-sensitive, no implied dot); an empty list
  // deletes every file. Links to folders are not followed (a link itself is
  // removed like a file when its name matches); folders are never removed and
  // deletion failures are ignored. false only for an empty folder path, which
  // must never stand for the current or the root folder.
  bool DeleteCacheFiles(const std::wstring& folder, const std::vector<std::wstring>& endings);

 private:
  std::filesystem::path m_cacheFolder;  // UTF-8
};

// The texts of the two boxes of FindCacheFolder, which each owner words in
// its own name.
struct CacheFolderBoxes {
  std::string notFound = {};          // the folder cannot be found
  std::string cannotCreate = {};      // before the folder's path
  std::string cannotCreateEnd = {};   // after it
  std::string cannotCreateLast = {};  // after the reason of a failed creation
  pemu::BoxIcon icon = pemu::BoxIcon::kWarning;
};

// The cache folder (UTF-8, ending in '/'), created when missing: the rule
// every owner of cached files follows. Empty, after the notFound box, when
// there is no per-user folder; a folder that cannot be created shows the
// other box and is returned all the same.
std::string FindCacheFolder(const CacheFolderBoxes& boxes);

// Shows the "cannot create" box of boxes for folder; error (the errno of the
// failed creation) adds its CacheWriteReason when the disk is full.
void ShowCannotCreateBox(const CacheFolderBoxes& boxes, const std::string& folder, int error = 0);
// The line a box adds when a file of the cache folder could not be written:
// a full disk (or quota) is named as the lack of space on the disk holding
// the cache folder, any other error by its own reason; empty for 0.
std::string CacheWriteReason(int error);
