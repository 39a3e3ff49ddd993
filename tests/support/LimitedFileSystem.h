// While alive, the files of the program meet a file system that keeps no
// mode (fchmod fails with ENOSYS, as FUSE FAT does), gives no lock (flock
// fails with ENOLCK, as a network home without a lock manager does) and has
// no hard links (link fails with EPERM, as FAT and exFAT do), and, when
// asked, reports one 512-byte block for every file whatever it takes (as FAT
// through FUSE does). Set it before starting threads that write files, and
// end it after they have ended.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "platform/files/AtomicFile.h"

class LimitedFileSystem {
 public:
  using Link = int (*)(const char* existing, const char* name);
  static int NoLink(const char*, const char*) { return errno = EPERM, -1; }
  static int OneBlockStat(int fd, struct stat* info) {
    const int result = ::fstat(fd, info);
    if (result == 0 && S_ISREG(info->st_mode)) info->st_blocks = 1;
    return result;
  }

  // link: how a link fails (a slow file system may take its time to say so).
  explicit LimitedFileSystem(Link link = &NoLink, bool oneBlockPerFile = false)
      : old_(pemu::SetFileSystemCallsForTesting({
            .fchmod = [](int, mode_t) { return errno = ENOSYS, -1; },
            .flock = [](int, int) { return errno = ENOLCK, -1; },
            .link = link,
            .fstat = oneBlockPerFile ? &OneBlockStat : nullptr,
        })) {}
  ~LimitedFileSystem() { pemu::SetFileSystemCallsForTesting(old_); }
  LimitedFileSystem(const LimitedFileSystem&) = delete;
  LimitedFileSystem& operator=(const LimitedFileSystem&) = delete;

 private:
  pemu::FileSystemCalls old_;
};
