#include "platform/files/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/FileIo.h"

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

// Every writer holds a shared flock on its temporary file while the name may
// be in use, and a sweep removes a temporary only under the exclusive lock:
// a writer of this or any other process sharing the folder keeps its file,
// and a killed writer's lock dies with it.
std::atomic<int> g_folderScans{0};

using FileId = std::pair<dev_t, ino_t>;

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

bool Lock(int fd, int how) {
  int result;
  do result = ::flock(fd, how);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

// path still names the file open as fd.
bool Names(const std::string& path, int fd) {
  const std::optional<FileId> id = IdOf(fd);
  return id && IdOf(path) == id;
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

// Makes a rename in the folder durable; a failure only weakens durability.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int CreateHeldTemporary(std::string& pattern, int suffixLength) {
  const std::string model = pattern;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern = model;
    const int fd = ::mkostemps(pattern.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) return -1;
    // A sweep may have taken the name between its creation and the lock.
    if (Lock(fd, LOCK_SH) && Names(pattern, fd)) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

bool RemoveUnlessHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool removed = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                       Lock(fd, LOCK_EX | LOCK_NB) && Names(path, fd) &&
                       ::unlink(path.c_str()) == 0;
  ::close(fd);  // before the unlink a writer waiting for its lock finds its name gone
  return removed;
}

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
  const int fd = CreateHeldTemporary(pattern, static_cast<int>(kTemporaryEnd.size()));
  if (fd < 0) return Fail("Cannot create a temporary file beside", errno);
  fd_ = fd;
  temporary_ = pattern;
  if (::fchmod(fd_, mode) != 0) return Fail("Cannot set the mode of", errno);
  return true;
}

bool AtomicFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0 || failed_) return false;
  if (!WriteAll(fd_, data, size)) return Fail("Cannot write", errno);
  return true;
}

bool AtomicFile::Commit() {
  if (fd_ < 0) {
    if (error_.empty()) error_ = "No file is open";
    return false;
  }
  if (!failed_ && ::fsync(fd_) != 0) Fail("Cannot flush", errno);
  // Renamed while still open: closing drops the lock that keeps sweeps away.
  if (!failed_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Fail("Cannot rename", errno);
  }
  if (failed_) {
    Discard();
    return false;
  }
  temporary_.clear();
  // The bytes are flushed and in place: a close error changes nothing.
  ::close(std::exchange(fd_, -1));
  SyncFolder(FolderOf(target_));
  return true;
}

void AtomicFile::Discard() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error,
                         mode_t mode) {
  AtomicFile file;
  bool ok = file.Open(path, mode) && file.Write(bytes) && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

namespace {

LinkFunction g_link = &::link;

}  // namespace

LinkFunction SetLinkFunctionForTesting(LinkFunction link) {
  return std::exchange(g_link, link != nullptr ? link : &::link);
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
  // Held before the temporary name exists, so no sweep can take that name.
  const int held = ::open(existing.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return fail("Cannot open the file to link", errno);
  if (!Lock(held, LOCK_SH)) {
    const int code = errno;
    ::close(held);
    return fail("Cannot lock the file to link", code);
  }
  const std::string base = LeadingFolder(target) + TemporaryPrefix(name);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);

  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = base;
    for (std::size_t i = 0; i < kRandomPart; ++i) temporary += kAlphabet[pick(random)];
    temporary += kTemporaryEnd;
    if (g_link(existing.c_str(), temporary.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) {
      const int code = errno;
      ::close(held);
      return fail("Cannot make a link beside", code);
    }
  }
  const bool renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
  const int renameError = errno;
  // When target already was a name of the same file, rename leaves both.
  ::unlink(temporary.c_str());
  ::close(held);
  return renamed || fail("Cannot rename a link over", renameError);
}

namespace {

int RemoveStaleIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  g_folderScans.fetch_add(1, std::memory_order_relaxed);
  int removed = 0;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      below.push_back(path + "/");
    } else if (S_ISREG(info.st_mode) && IsTemporaryName(name, {}) && RemoveUnlessHeld(path)) {
      ++removed;
    }
  }
  ::closedir(dir);
  for (const std::string& sub : below) removed += RemoveStaleIn(sub);
  return removed;
}

}  // namespace

int RemoveStaleTemporariesIn(const std::string& folder) {
  if (folder.empty()) return 0;
  return RemoveStaleIn(folder.back() == '/' ? folder : folder + "/");
}

int FolderScansForTesting() { return g_folderScans.load(std::memory_order_relaxed); }

}  // namespace pemu
