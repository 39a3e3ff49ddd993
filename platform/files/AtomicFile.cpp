#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pemu {
namespace {

// Longest part of the target's name kept in the temporary name, so that the
// temporary name stays within the file system's name limit.
constexpr std::size_t kMaxKeptName = 200;

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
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
  std::string pattern = folder + "." + name.substr(0, kMaxKeptName) + ".XXXXXX.part";
  int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (fd < 0) return Fail("Cannot create a temporary file beside", errno);
  fd_ = fd;
  temporary_ = pattern;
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
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error,
                         mode_t mode) {
  AtomicFile file;
  bool ok = file.Open(path, mode) && file.Write(bytes) && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace pemu
