#include "platform/files/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>

namespace pemu {
namespace {

// Longest part of the target's name kept in the temporary name, so that the
// temporary name stays within the file system's name limit.
constexpr std::size_t kMaxKeptName = 200;

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

constexpr std::string_view kTemporaryEnd = ".part";
constexpr std::size_t kRandomPart = 6;  // the XXXXXX of mkostemps

// The files behind the temporary names this process has open, by device and
// inode. Creating a temporary name and sweeping stale ones both hold the
// mutex, so a sweep never takes a name that is being created.
using FileId = std::pair<dev_t, ino_t>;
std::mutex g_temporariesMutex;
std::multiset<FileId> g_openTemporaries;

std::optional<FileId> IdOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

std::optional<FileId> IdOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

void Forget(const std::optional<FileId>& id) {
  if (!id) return;
  std::lock_guard lock(g_temporariesMutex);
  if (auto it = g_openTemporaries.find(*id); it != g_openTemporaries.end()) {
    g_openTemporaries.erase(it);
  }
}

// The folder part of path with its '/', or empty.
std::string LeadingFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<kept name>." before the random part of target's temporary names.
std::string TemporaryPrefix(const std::string& name) {
  return "." + name.substr(0, kMaxKeptName) + ".";
}

bool IsRandomPart(std::string_view text) {
  if (text.size() != kRandomPart) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// name is a temporary name made with prefix (any prefix when empty).
bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  const std::size_t tail = kRandomPart + kTemporaryEnd.size();
  if (!name.ends_with(kTemporaryEnd) || name.size() < tail + 3 || name.front() != '.') return false;
  if (!IsRandomPart(name.substr(name.size() - tail, kRandomPart))) return false;
  if (prefix.empty()) return name[name.size() - tail - 1] == '.';
  return name.size() == prefix.size() + tail && name.starts_with(prefix);
}

// Removes path unless this process has it open; the caller holds the mutex.
bool RemoveIfStale(const std::string& path) {
  const std::optional<FileId> id = IdOf(path);
  if (!id || g_openTemporaries.count(*id) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

// Makes a rename in the folder durable; a failure only weakens durability.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail(const char* what, int error) {
  failed_ = true;
  error_ = std::string(what) + " \"" + target_ + "\": " + std::generic_category().message(error);
  return false;
}

bool AtomicFile::Open(const std::string& target, mode_t mode) {
  Discard();
  failed_ = false;
  error_.clear();
  target_ = target;
  std::size_t slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return Fail("Cannot write to a folder", EISDIR);
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Hidden and ending in ".part", so no pattern for the target's kind matches it.
  std::string pattern = folder + TemporaryPrefix(name) + "XXXXXX.part";
  {
    std::lock_guard lock(g_temporariesMutex);
    int fd = ::mkostemps(pattern.data(), static_cast<int>(kTemporaryEnd.size()), O_CLOEXEC);
    if (fd < 0) return Fail("Cannot create a temporary file beside", errno);
    fd_ = fd;
    temporary_ = pattern;
    id_ = IdOf(fd);
    if (id_) g_openTemporaries.insert(*id_);
  }
  if (::fchmod(fd_, mode) != 0) return Fail("Cannot set the mode of", errno);
  return true;
}

bool AtomicFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0 || failed_) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("Cannot write", n < 0 ? errno : ENOSPC);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFile::Commit() {
  if (fd_ < 0) {
    if (error_.empty()) error_ = "No file is open";
    return false;
  }
  if (!failed_ && ::fsync(fd_) != 0) Fail("Cannot flush", errno);
  if (!failed_) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Fail("Cannot close", errno);
  }
  if (!failed_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Fail("Cannot rename", errno);
  }
  if (failed_) {
    Discard();
    return false;
  }
  temporary_.clear();
  Forget(std::exchange(id_, std::nullopt));
  SyncFolder(FolderOf(target_));
  return true;
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  Forget(std::exchange(id_, std::nullopt));
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error,
                         mode_t mode) {
  AtomicFile file;
  bool ok = file.Open(path, mode) && file.Write(bytes) && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

bool LinkAtomically(const std::string& existing, const std::string& target, std::string* error) {
  if (existing == target) return true;
  auto fail = [&](const char* what, int code) {
    if (error != nullptr) {
      *error = std::string(what) + " \"" + target + "\": " + std::generic_category().message(code);
    }
    return false;
  };
  const std::string name = NameOf(target);
  if (name.empty()) return fail("Cannot link to a folder", EISDIR);
  const std::string base = LeadingFolder(target) + TemporaryPrefix(name);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);

  std::string temporary;
  std::optional<FileId> id;
  {
    std::lock_guard lock(g_temporariesMutex);
    for (int attempt = 0;; ++attempt) {
      temporary = base;
      for (std::size_t i = 0; i < kRandomPart; ++i) temporary += kAlphabet[pick(random)];
      temporary += kTemporaryEnd;
      if (::link(existing.c_str(), temporary.c_str()) == 0) break;
      if (errno != EEXIST || attempt == 100) return fail("Cannot make a link beside", errno);
    }
    id = IdOf(temporary);
    if (id) g_openTemporaries.insert(*id);
  }
  const bool renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
  const int renameError = errno;
  // When target already was a name of the same file, rename leaves both.
  ::unlink(temporary.c_str());
  Forget(id);
  return renamed || fail("Cannot rename a link over", renameError);
}

int RemoveStaleTemporaries(const std::string& target) {
  const std::string name = NameOf(target);
  if (name.empty()) return 0;
  const std::string folder = LeadingFolder(target);
  const std::string prefix = TemporaryPrefix(name);
  std::lock_guard lock(g_temporariesMutex);
  // readdir rather than a directory_iterator: a download scans the whole
  // cache folder, which may hold thousands of sentence files.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsTemporaryName(entry->d_name, prefix) && RemoveIfStale(folder + entry->d_name)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {

int RemoveStaleIn(const std::filesystem::path& folder) {
  int removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code statusError;
    const std::filesystem::file_status status = it->symlink_status(statusError);
    if (statusError) continue;
    if (std::filesystem::is_directory(status)) {
      removed += RemoveStaleIn(it->path());
    } else if (std::filesystem::is_regular_file(status) &&
               IsTemporaryName(it->path().filename().string(), {}) &&
               RemoveIfStale(it->path().string())) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

int RemoveStaleTemporariesIn(const std::string& folder) {
  if (folder.empty()) return 0;
  std::lock_guard lock(g_temporariesMutex);
  return RemoveStaleIn(folder);
}

}  // namespace pemu
