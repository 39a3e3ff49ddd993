#include "platform/files/FileIo.h"

#include <unistd.h>

#include <cerrno>

namespace pemu {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, std::size_t limit, std::string& to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (to.size() > limit || static_cast<std::size_t>(got) > limit - to.size()) return false;
    to.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace pemu
