#include "platform/files/FileIo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Text of the given length that shows where a byte was lost or repeated.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A handler for SIGUSR1 that does nothing and lets the system calls it
// interrupts fail with EINTR, or end early with what they moved.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

  // Interrupts the thread a few times while it is (most likely) blocked.
  static void Interrupt(std::thread& thread) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(thread.native_handle(), SIGUSR1);
    }
  }

 private:
  struct sigaction previous_ {};
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  void CloseReadEnd() { Close(fds[0]); }
  void CloseWriteEnd() { Close(fds[1]); }
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds[2] = {-1, -1};
};

// A write far larger than the pipe blocks; signals then cut it short or
// interrupt it before it moves anything. Every byte still arrives, once.
TEST(FileIoTest, WriteAllGoesOnAfterPartialAndInterruptedWrites) {
  InterruptingSignal signal;
  Pipe pipe;
  const std::string sent = Pattern(1 << 20);
  bool written = false;
  std::thread writer([&] {
    written = pemu::WriteAll(pipe.fds[1], sent);
    pipe.CloseWriteEnd();
  });
  InterruptingSignal::Interrupt(writer);
  std::string received;
  const bool read = pemu::ReadAll(pipe.fds[0], sent.size(), received);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(read);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

// A read that waits for its first byte is interrupted: it waits again.
TEST(FileIoTest, ReadAllGoesOnAfterInterruptedReads) {
  InterruptingSignal signal;
  Pipe pipe;
  std::string received = "kept:";
  bool read = false;
  std::thread reader([&] { read = pemu::ReadAll(pipe.fds[0], 100, received); });
  InterruptingSignal::Interrupt(reader);
  EXPECT_TRUE(pemu::WriteAll(pipe.fds[1], "late bytes"));
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(received, "kept:late bytes");
}

TEST(FileIoTest, FailuresAreReported) {
  Pipe pipe;
  errno = 0;
  EXPECT_FALSE(pemu::WriteAll(pipe.fds[0], "to the read end"));
  EXPECT_EQ(errno, EBADF);  // callers name the cause from errno
  pipe.CloseReadEnd();
  const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string bytes;
  EXPECT_FALSE(pemu::ReadAll(folder, 100, bytes));
  close(folder);
}

// The limit counts what `to` held before: a caller's prefix and the file
// together stay within it.
struct LimitCase {
  const char* name;
  std::size_t held;  // bytes in `to` before the read
  std::size_t file;  // bytes in the file
  std::size_t limit;
  bool fits;
};

class ReadAllLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ReadAllLimitTest, ReadsWithinTheLimitOnly) {
  const LimitCase& c = GetParam();
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string content = Pattern(c.file);
  ASSERT_TRUE(pemu::WriteAll(fd, content));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const std::string held(c.held, '#');
  std::string to = held;
  EXPECT_EQ(pemu::ReadAll(fd, c.limit, to), c.fits);
  if (c.fits) {
    EXPECT_TRUE(to == held + content);
  }
  EXPECT_LE(to.size(), c.limit);
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadAllLimitTest,
    testing::Values(LimitCase{"EmptyFileNoRoom", 0, 0, 0, true},
                    LimitCase{"ExactlyTheLimit", 0, 100, 100, true},
                    LimitCase{"OneByteOver", 0, 100, 99, false},
                    LimitCase{"WithPrefixExactly", 10, 90, 100, true},
                    LimitCase{"WithPrefixOneOver", 10, 91, 100, false},
                    LimitCase{"ManyReads", 0, 300000, 300000, true},
                    LimitCase{"OverInALaterRead", 0, 300000, 200000, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
