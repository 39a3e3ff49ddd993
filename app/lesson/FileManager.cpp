#include "app/lesson/FileManager.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/base/Text.h"
#include "platform/folders/Folders.h"

namespace fs = std::filesystem;

namespace {

const CacheFolderBoxes& FileManagerBoxes() {
  static const CacheFolderBoxes boxes{
      .notFound = "CFileManager::CFileManager(): Error! SHGetFolderPath() failed.",
      .cannotCreate = "CFileManager::CFileManager(): Error! Cannot create cache folder =<",
      .cannotCreateEnd = ">"};
  return boxes;
}

bool EndsWith(const std::string& name, const std::string& ending) {
  return name.size() >= ending.size() &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

bool Matches(const std::string& name, const std::vector<std::string>& endings) {
  if (endings.empty()) return true;
  for (const std::string& ending : endings) {
    if (EndsWith(name, ending)) return true;
  }
  return false;
}

// Walks one folder; symlink_status keeps links to folders from being entered.
void DeleteIn(const fs::path& folder, const std::vector<std::string>& endings) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::error_code statusError;
    const fs::file_status status = fs::symlink_status(path, statusError);
    if (statusError) continue;
    if (fs::is_directory(status)) {
      DeleteIn(path, endings);
    } else if (Matches(path.filename().string(), endings)) {
      fs::remove(path, statusError);  // a file in use or not ours stays
    }
  }
}

}  // namespace

void ShowCannotCreateBox(const CacheFolderBoxes& boxes, const std::string& folder, int error) {
  // Only a full disk is news here: a file in the folder's way says itself.
  std::string reason = error == ENOSPC || error == EDQUOT ? CacheWriteReason(error) : std::string();
  if (!reason.empty() && !boxes.cannotCreateEnd.ends_with('\n')) reason = "\n" + reason;
  pemu::ShowMessageBox({.text = boxes.cannotCreate + folder + boxes.cannotCreateEnd + reason +
                                boxes.cannotCreateLast,
                        .icon = boxes.icon});
}

std::string CacheWriteReason(int error) {
  if (error == 0) return {};
  const std::string reason = std::generic_category().message(error);
  if (error == ENOSPC || error == EDQUOT) {
    return "The disk holding the cache folder has no space left (" + reason + ").\n";
  }
  return "The cache folder cannot be written (" + reason + ").\n";
}

std::string FindCacheFolder(const CacheFolderBoxes& boxes) {
  const std::string folder = pemu::CacheFolder();
  if (folder.empty()) {
    pemu::ShowMessageBox({.text = boxes.notFound, .icon = boxes.icon});
    return folder;
  }
  if (!pemu::CreateFolders(folder)) ShowCannotCreateBox(boxes, folder, errno);
  return folder;
}

CFileManager::CFileManager() : m_cacheFolder(FindCacheFolder(FileManagerBoxes())) {}

std::wstring CFileManager::GetCacheFolder() const { return pemu::Utf8ToWide(m_cacheFolder.native()); }

bool CFileManager::DeleteCacheFiles(const std::wstring& folder,
                                    const std::vector<std::wstring>& endings) {
  if (folder.empty()) return false;
  std::vector<std::string> narrow;
  for (const std::wstring& ending : endings) narrow.push_back(pemu::WideToUtf8(ending));
  DeleteIn(fs::path(pemu::WideToUtf8(folder)), narrow);
  return true;
}
