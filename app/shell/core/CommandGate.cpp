#include "app/shell/core/CommandGate.h"

void CommandGate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool CommandGate::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool CommandGate::WaitOpen(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return opened_.wait(lock, stop, [this] { return open_; });
}
