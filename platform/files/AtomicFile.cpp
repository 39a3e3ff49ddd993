#include "platform/files/AtomicFile.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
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
// ".<target's name>.pemu10-XXXXXX.part": the mark tells the program's own
// temporaries from a learner's ".essay.draft1.part".
constexpr std::string_view kTemporaryMark = ".pemu10-";
constexpr std::string_view kTemporaryEnd = ".part";
constexpr std::size_t kRandomPart = 6;
constexpr int kNameAttempts = 100;

std::atomic<decltype(FileSystemCalls::fchmod)> g_fchmod{&::fchmod};
std::atomic<decltype(FileSystemCalls::flock)> g_flock{&::flock};
std::atomic<decltype(FileSystemCalls::link)> g_link{&::link};
std::atomic<decltype(FileSystemCalls::fstat)> g_fstat{&::fstat};
std::atomic<decltype(FileSystemCalls::fstatvfs)> g_fstatvfs{&::fstatvfs};

std::atomic<int> g_folderScans{0};

using FileId = std::pair<dev_t, ino_t>;

std::string LeadingFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Message(const char* what, const std::string& path, int error) {
  return std::string(what) + " \"" + path + "\": " + std::generic_category().message(error);
}

// The file system keeps no lock: a network home without a lock manager.
bool NoLocksHere(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// The file system keeps no mode: FAT, and FUSE file systems over it.
bool NoModesHere(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP; }

int Flock(int fd, int how) {
  int result;
  do result = g_flock.load()(fd, how);
  while (result != 0 && errno == EINTR);
  return result;
}

// A writer's hold on its file: a shared flock, or nothing where the file
// system has no locks (the sweeps then cannot lock the file either and keep
// it). false, with errno, for any other failure.
bool HoldAsWriter(int fd) { return Flock(fd, LOCK_SH) == 0 || NoLocksHere(errno); }

// name in folder still names the file open as fd.
bool NamesAt(int folder, const std::string& name, int fd) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileId{open.st_dev, open.st_ino} == FileId{named.st_dev, named.st_ino};
}

// ".<kept name>.pemu10-XXXXXX.part" with a fresh random part.
std::string TemporaryName(const std::string& name) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string temporary = "." + name.substr(0, kMaxKeptName);
  temporary += kTemporaryMark;
  for (std::size_t i = 0; i < kRandomPart; ++i) temporary += kAlphabet[pick(random)];
  return temporary += kTemporaryEnd;
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  const std::size_t tail = kTemporaryMark.size() + kRandomPart + kTemporaryEnd.size();
  if (name.size() < tail + 2 || name.front() != '.' || !name.ends_with(kTemporaryEnd)) return false;
  const std::string_view ending = name.substr(name.size() - tail);
  if (!ending.starts_with(kTemporaryMark)) return false;
  for (const char c : ending.substr(kTemporaryMark.size(), kRandomPart)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// A new temporary file for name in folder, held as a writer's; -1 with errno.
// A file made here is never left behind when the hold fails.
int CreateHeldTemporary(int folder, const std::string& name, std::string& temporary) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary = TemporaryName(name);
    const int fd = ::openat(folder, temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (!HoldAsWriter(fd)) {
      const int code = errno;
      if (NamesAt(folder, temporary, fd)) ::unlinkat(folder, temporary.c_str(), 0);
      ::close(fd);
      errno = code;
      return -1;
    }
    // A sweep may have taken the name between its creation and the hold.
    if (NamesAt(folder, temporary, fd)) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Another process holds a POSIX record lock (lockf, fcntl) on some part of
// the file, or the file system cannot tell.
bool RecordLocked(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // An open-file lock conflicts with every record lock, this process's too.
  return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// Removes the regular file name in folder unless a writer holds it (by flock
// or by a record lock) or it cannot be locked; true when removed.
bool RemoveUnlessHeld(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool removed = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                       Flock(fd, LOCK_EX | LOCK_NB) == 0 && !RecordLocked(fd) &&
                       NamesAt(folder, name, fd) && ::unlinkat(folder, name.c_str(), 0) == 0;
  ::close(fd);  // after the unlink: a writer waiting for its hold finds its name gone
  return removed;
}

// What the open file takes on disk: its blocks as the file system reports
// them (blockBytes), but at least its length rounded up to the file system's
// allocation unit, since some (FAT through FUSE) report fewer blocks than a
// file takes.
int64_t DiskSpaceOf(int fd, int64_t* blockBytes) {
  struct stat info {};
  if (g_fstat.load()(fd, &info) != 0) return 0;
  int64_t unit = std::max<int64_t>(info.st_blksize, 1);
  struct statvfs volume {};
  if (g_fstatvfs.load()(fd, &volume) == 0) {
    unit = std::max<int64_t>(unit, volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize);
  }
  const int64_t size = std::max<int64_t>(info.st_size, 0);
  const int64_t blocks = static_cast<int64_t>(info.st_blocks) * 512;
  if (blockBytes != nullptr) *blockBytes = blocks;
  return std::max<int64_t>(blocks, (size + unit - 1) / unit * unit);
}

int OpenFolder(const std::string& path) {
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail(const char* what, int error) {
  failed_ = true;
  errorCode_ = error;
  error_ = Message(what, target_, error);
  return false;
}

std::string AtomicFile::temporaryPath() const {
  return temporary_.empty() ? std::string() : LeadingFolder(target_) + temporary_;
}

bool AtomicFile::Open(const std::string& target, mode_t mode) {
  const int folder = OpenFolder(LeadingFolder(target));
  if (folder < 0) {
    Discard();
    target_ = target;
    return Fail("Cannot create a temporary file beside", errno);
  }
  const bool open = OpenIn(folder, NameOf(target), target, mode);
  ::close(folder);
  return open;
}

bool AtomicFile::OpenIn(int folder, const std::string& name, const std::string& shownAs, mode_t mode) {
  Discard();
  failed_ = false;
  error_.clear();
  errorCode_ = 0;
  target_ = shownAs;
  name_ = name;
  if (name.empty() || name == "." || name == "..") return Fail("Cannot write to a folder", EISDIR);
  // A target of that form would be taken for a killed write's and swept.
  if (IsTemporaryName(name)) return Fail("Cannot write a file named as a temporary file", EINVAL);
  folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (folder_ < 0) return Fail("Cannot create a temporary file beside", errno);
  // Hidden and ending in ".part", so no pattern for the target's kind matches it.
  fd_ = CreateHeldTemporary(folder_, name, temporary_);
  if (fd_ < 0) {
    const int code = errno;
    temporary_.clear();
    Discard();
    return Fail("Cannot create a temporary file beside", code);
  }
  if (g_fchmod.load()(fd_, mode) != 0 && !NoModesHere(errno)) {
    const int code = errno;
    Discard();
    return Fail("Cannot set the mode of", code);
  }
  return true;
}

bool AtomicFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0 || failed_) return false;
  if (!WriteAll(fd_, data, size)) return Fail("Cannot write", errno);
  return true;
}

bool AtomicFile::Commit(int64_t* diskBytes, int64_t* blockBytes) {
  if (fd_ < 0) {
    if (error_.empty()) error_ = "No file is open";
    return false;
  }
  if (!failed_ && ::fsync(fd_) != 0) Fail("Cannot flush", errno);
  if (!failed_ && (diskBytes != nullptr || blockBytes != nullptr)) {
    const int64_t atLeast = DiskSpaceOf(fd_, blockBytes);
    if (diskBytes != nullptr) *diskBytes = atLeast;
  }
  // Renamed while still open: closing drops the hold that keeps sweeps away.
  if (!failed_ && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    Fail("Cannot rename", errno);
  }
  if (failed_) {
    Discard();
    return false;
  }
  temporary_.clear();
  // The bytes are flushed and in place: a close error changes nothing, and a
  // failed sync of the folder only weakens durability.
  ::close(std::exchange(fd_, -1));
  ::fsync(folder_);
  ::close(std::exchange(folder_, -1));
  return true;
}

void AtomicFile::Discard() {
  if (!temporary_.empty()) {
    ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error,
                         mode_t mode) {
  AtomicFile file;
  const bool ok = file.Open(path, mode) && file.Write(bytes) && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

bool LinkAtomically(const std::string& existing, const std::string& target, std::string* error) {
  if (existing == target) return true;
  const auto fail = [&](const char* what, int code) {
    if (error != nullptr) *error = Message(what, target, code);
    return false;
  };
  const std::string name = NameOf(target);
  if (name.empty()) return fail("Cannot link to a folder", EISDIR);
  if (IsTemporaryName(name)) return fail("Cannot link to a temporary file's name", EINVAL);
  // Held before the temporary name exists, so no sweep can take that name.
  const int held = ::open(existing.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return fail("Cannot open the file to link", errno);
  if (!HoldAsWriter(held)) {
    const int code = errno;
    ::close(held);
    return fail("Cannot lock the file to link", code);
  }
  const std::string folder = LeadingFolder(target);
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = folder + TemporaryName(name);
    if (g_link.load()(existing.c_str(), temporary.c_str()) == 0) break;
    if (errno != EEXIST || attempt == kNameAttempts) {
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

int RemoveStaleIn(int folder, int depth) {
  // The listing reads through its own descriptor, which closedir closes.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return 0;
  }
  g_folderScans.fetch_add(1, std::memory_order_relaxed);
  int removed = 0;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth != 0) below.push_back(name);
    } else if (S_ISREG(info.st_mode) && IsTemporaryName(name) && RemoveUnlessHeld(folder, name)) {
      ++removed;
    }
  }
  ::closedir(dir);
  for (const std::string& name : below) {
    const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removed += RemoveStaleIn(sub, depth - 1);
    ::close(sub);
  }
  return removed;
}

}  // namespace

int RemoveStaleTemporariesIn(const std::string& folder, int maxDepth) {
  if (folder.empty()) return 0;
  const int fd = OpenFolder(folder);
  if (fd < 0) return 0;
  const int removed = RemoveStaleIn(fd, maxDepth);
  ::close(fd);
  return removed;
}

FileSystemCalls SetFileSystemCallsForTesting(const FileSystemCalls& calls) {
  FileSystemCalls old;
  old.fchmod = g_fchmod.exchange(calls.fchmod != nullptr ? calls.fchmod : &::fchmod);
  old.flock = g_flock.exchange(calls.flock != nullptr ? calls.flock : &::flock);
  old.link = g_link.exchange(calls.link != nullptr ? calls.link : &::link);
  old.fstat = g_fstat.exchange(calls.fstat != nullptr ? calls.fstat : &::fstat);
  old.fstatvfs = g_fstatvfs.exchange(calls.fstatvfs != nullptr ? calls.fstatvfs : &::fstatvfs);
  return old;
}

int FolderScansForTesting() { return g_folderScans.load(std::memory_order_relaxed); }

}  // namespace pemu
