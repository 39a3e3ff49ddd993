#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pemu {

int OpenRegularFile(int folder, const char* name, bool followLink) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const int fd = ::openat(folder, name, flags);
  if (fd < 0) return -1;
  struct stat status {};
  // Reads of a regular file never wait; the flag only kept the open from it.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

StdioFile OpenRegularFileForReading(const std::string& path) {
  const int fd = OpenRegularFile(AT_FDCWD, path.c_str());
  if (fd < 0) return nullptr;
  StdioFile file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
}

}  // namespace pemu
