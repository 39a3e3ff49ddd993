#include "app/shell/core/DeveloperFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "platform/folders/Folders.h"
#include "platform/settings/Settings.h"

std::optional<DeveloperFolder> DeveloperFolder::FromSettings() {
  std::string folder = pemu::Settings::GetString(kDeveloperFolderKey);
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  return DeveloperFolder(std::move(folder));
}

DeveloperFolder::DeveloperFolder(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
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

std::optional<std::string> DeveloperFolder::Resolve(std::string_view relative) const {
  auto pieces = SplitRelative(relative);
  if (!pieces) return std::nullopt;
  return Join(*pieces);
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

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder of every piece but the last, opened from `root` one piece at a
// time with O_NOFOLLOW; missing folders are made when `create` is set.
Fd OpenParent(const std::string& root, const std::vector<std::string>& pieces, bool create) {
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; folder.get() >= 0 && i + 1 < pieces.size(); ++i) {
    if (create && ::mkdirat(folder.get(), pieces[i].c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    folder = Fd(::openat(folder.get(), pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool DeveloperFolder::WriteFile(const std::vector<std::string>& pieces, std::string_view bytes) const {
  if (pieces.empty() || !pemu::CreateFolders(folder_)) return false;
  const Fd folder = OpenParent(folder_, pieces, /*create=*/true);
  if (folder.get() < 0) return false;
  const std::string& name = pieces.back();
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode)) {
    return false;
  }
  // A new file beside the target, renamed over it when complete (renaming
  // never follows a link).
  const std::string temporary = "." + name + "." + std::to_string(std::random_device{}()) + ".tmp";
  Fd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  const bool written = WriteAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

std::optional<std::string> DeveloperFolder::ReadFile(const std::vector<std::string>& pieces) const {
  if (pieces.empty()) return std::nullopt;
  const Fd folder = OpenParent(folder_, pieces, /*create=*/false);
  if (folder.get() < 0) return std::nullopt;
  const Fd file(::openat(folder.get(), pieces.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}
