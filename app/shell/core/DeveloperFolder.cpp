#include "app/shell/core/DeveloperFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileIo.h"
#include "platform/files/RegularFile.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"

std::optional<DeveloperFolder> DeveloperFolder::FromSettings() {
  std::string folder = pemu::Settings::GetString(kDeveloperFolderKey);
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  return DeveloperFolder(std::move(folder));
}

DeveloperFolder::DeveloperFolder(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

DeveloperFolder::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::string>> DeveloperFolder::SplitRelative(std::string_view relative) {
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return std::nullopt;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
    const std::string_view piece = relative.substr(start, end - start);
    if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

std::string DeveloperFolder::Join(const std::vector<std::string>& pieces) const {
  std::string path = folder_;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) path += '/';
    path += pieces[i];
  }
  return path;
}

namespace {

using Fd = DeveloperFolder::Fd;

// The one failure of WriteFile that the user sees.
void CannotCreateBox(const std::string& folder) {
  pemu::ShowMessageBox({.text = "Error: KivoCommandHandler::CreateFolderChain(): Cannot create folder =<" + folder + ">",
                        .icon = pemu::BoxIcon::kWarning});
}

Fd OpenSubfolder(int folder, const std::string& name) {
  return Fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder of the first `count` pieces, opened from `root` one piece at a
// time. With `create`, missing folders are made, and one that cannot be made
// (anything in its way but a link, which the walk refuses anyway) raises a box.
Fd OpenPieces(const std::string& root, const std::vector<std::string>& pieces, size_t count, bool create) {
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = root;
  for (size_t i = 0; folder.valid() && i < count; ++i) {
    path += pieces[i] + "/";
    if (create && ::mkdirat(folder.get(), pieces[i].c_str(), 0755) != 0) {
      struct stat existing {};
      const bool madeOrLink = errno == EEXIST && ::fstatat(folder.get(), pieces[i].c_str(), &existing,
                                                           AT_SYMLINK_NOFOLLOW) == 0 &&
                              (S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode));
      if (!madeOrLink) {
        CannotCreateBox(path);
        return Fd();
      }
    }
    folder = OpenSubfolder(folder.get(), pieces[i]);
  }
  return folder;
}

}  // namespace

Fd DeveloperFolder::OpenFolder(const std::vector<std::string>& pieces) const {
  return OpenPieces(folder_, pieces, pieces.size(), /*create=*/false);
}

Fd DeveloperFolder::OpenFile(const std::vector<std::string>& pieces) const {
  if (pieces.empty()) return Fd();
  const Fd folder = OpenPieces(folder_, pieces, pieces.size() - 1, /*create=*/false);
  if (!folder.valid()) return Fd();
  return Fd(pemu::OpenRegularFile(folder.get(), pieces.back().c_str(), /*followLink=*/false));
}

std::vector<std::string> DeveloperFolder::EntryNames(int folder, EntryKind kind) {
  std::vector<std::string> names;
  // The listing reads through its own descriptor, which closedir closes.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
  if (entries == nullptr) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == EntryKind::kFolder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode)) {
      names.emplace_back(name);
    }
  }
  ::closedir(entries);
  std::sort(names.begin(), names.end());
  return names;
}

bool DeveloperFolder::WriteFile(const std::vector<std::string>& pieces, std::string_view bytes) const {
  if (pieces.empty()) return false;
  if (!pemu::CreateFolders(folder_)) {
    CannotCreateBox(folder_);
    return false;
  }
  const Fd folder = OpenPieces(folder_, pieces, pieces.size() - 1, /*create=*/true);
  if (!folder.valid()) return false;
  const std::string& name = pieces.back();
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode)) {
    return false;
  }
  // A new file beside the target, renamed over it when complete (renaming
  // never follows a link). One that a killed run left is swept at start.
  pemu::AtomicFile file;
  return file.OpenIn(folder.get(), name, Join(pieces), 0644) && file.Write(bytes) && file.Commit();
}

std::optional<std::string> DeveloperFolder::ReadFile(const std::vector<std::string>& pieces) const {
  const Fd file = OpenFile(pieces);
  if (!file.valid()) return std::nullopt;
  std::string bytes;
  if (!pemu::ReadAll(file.get(), bytes.max_size(), bytes)) return std::nullopt;
  return bytes;
}

int DeveloperFolder::RemoveInterruptedWrites() const {
  return pemu::RemoveStaleTemporariesIn(folder_, kPositionFileDepth);
}
