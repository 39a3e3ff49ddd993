// speed_change IN.raw OUT.raw SPEED [RATE]: the library's speed change as a
// program, timed as a whole process beside other programs that change the
// tempo of a sound. IN and OUT are raw 16-bit mono samples in the machine's
// byte order at RATE samples per second (22050 unless given). The input is
// mapped, not copied, so that the program's own work is little more than the
// speed change. Prints the user and system processor time of the speed change
// call alone, in milliseconds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "audio/AdjustSpeed.h"

namespace {

template <typename T>
bool Parse(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool WriteAll(int fd, const char* data, size_t bytes) {
  while (bytes) {
    const ssize_t n = write(fd, data, bytes);
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

double Milliseconds(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec * 1e-3; }

// The process's user and system time so far, in milliseconds.
struct CpuTimes {
  double user = 0, system = 0;

  static CpuTimes Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {Milliseconds(usage.ru_utime), Milliseconds(usage.ru_stime)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  double speed = 0;
  unsigned rate = 22050;
  if ((argc != 4 && argc != 5) || !Parse(argv[3], speed) || !(speed > 0) || (argc == 5 && !Parse(argv[4], rate))) {
    std::fprintf(stderr, "usage: speed_change IN.raw OUT.raw SPEED [RATE]\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || st.st_size < 2) {
    std::fprintf(stderr, "speed_change: cannot read %s\n", argv[1]);
    return 1;
  }
  const size_t bytes = static_cast<size_t>(st.st_size);
  void* mapped = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, in, 0);
  if (mapped == MAP_FAILED) {
    std::fprintf(stderr, "speed_change: cannot map %s\n", argv[1]);
    return 1;
  }
  size_t count = 0;
  const CpuTimes before = CpuTimes::Now();
  std::unique_ptr<short[]> out(AdjustSpeed(static_cast<const short*>(mapped), bytes / 2, rate, speed, count));
  const CpuTimes after = CpuTimes::Now();
  if (!out) {
    std::fprintf(stderr, "speed_change: the speed change failed\n");
    return 1;
  }
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || !WriteAll(fd, reinterpret_cast<const char*>(out.get()), count * 2) || close(fd) != 0) {
    std::fprintf(stderr, "speed_change: cannot write %s\n", argv[2]);
    return 1;
  }
  munmap(mapped, bytes);
  close(in);
  std::printf("%.3f %.3f\n", after.user - before.user, after.system - before.system);
  return 0;
}
