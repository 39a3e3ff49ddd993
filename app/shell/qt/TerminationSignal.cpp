#include "app/shell/qt/TerminationSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void TerminationSignal::CatchSignals() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction previous = {};
  if (::sigaction(SIGINT, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
    ::sigaction(SIGINT, &action, nullptr);
  }
}

TerminationSignal::TerminationSignal(std::function<void()> onTerminate, QObject* parent)
    : QObject(parent), onTerminate_(std::move(onTerminate)) {
  CatchSignals();
  if (g_pipe[0] < 0) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
}

// The handler stays: the application still shuts down after this object has
// gone, and a signal then (a second SIGTERM, a Ctrl-C after it) must not end
// the process by the default action halfway through. Its byte goes to the
// pipe, which stays open until the process ends and which nobody reads now.
TerminationSignal::~TerminationSignal() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    watcher_.join();
  }
  if (stop_ >= 0) ::close(stop_);
}

void TerminationSignal::Enable() {
  if (g_pipe[0] < 0 || stop_ < 0 || watcher_.joinable()) return;
  watcher_ = std::thread(&TerminationSignal::Watch, this);
}

void TerminationSignal::SetImmediate(std::function<void()> immediate) {
  std::lock_guard lock(immediateMutex_);
  immediate_ = std::move(immediate);
  if (received_.load() && immediate_) immediate_();
}

void TerminationSignal::Watch() {
  pollfd waits[2] = {{g_pipe[0], POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) return;  // the pipe failed: nothing more will come
    char bytes[16];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    {
      std::lock_guard lock(immediateMutex_);
      received_.store(true);
      if (immediate_) immediate_();
    }
    QMetaObject::invokeMethod(
        this, [this] { if (onTerminate_) onTerminate_(); }, Qt::QueuedConnection);
  }
}
