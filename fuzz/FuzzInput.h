// Ways to hand a fuzz input to the readers as the program hands them a file:
// a read-only stream over the bytes, or a path that names them. Neither
// touches the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// A read-only stream over the bytes (null for no bytes: fmemopen needs one).
class ByteStream {
 public:
  ByteStream(const uint8_t* data, size_t size)
      : m_file(size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr) {}
  ~ByteStream() {
    if (m_file) std::fclose(m_file);
  }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  std::FILE* get() const { return m_file; }

 private:
  std::FILE* m_file;
};

// A path under /proc/self/fd that opens a memory file holding the bytes;
// empty when the memory file cannot be made.
class BytePath {
 public:
  BytePath(const uint8_t* data, size_t size) : m_fd(memfd_create("fuzz-input", 0)) {
    size_t written = 0;
    while (m_fd >= 0 && written < size) {
      const ssize_t n = write(m_fd, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    if (m_fd >= 0 && written == size) m_path = "/proc/self/fd/" + std::to_string(m_fd);
  }
  ~BytePath() {
    if (m_fd >= 0) close(m_fd);
  }
  BytePath(const BytePath&) = delete;
  BytePath& operator=(const BytePath&) = delete;

  const std::string& path() const { return m_path; }

 private:
  int m_fd;
  std::string m_path;
};

}  // namespace fuzz
