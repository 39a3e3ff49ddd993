// The single-instance lock: an exclusive flock on Pemu10.lock in the runtime
// folder, held from Acquire until the object goes. The kernel drops it with
// the process, however that ends (SIGKILL included), so a stale lock file
// never keeps the program from starting.
#pragma once

#include <string>

class InstanceLock {
 public:
  enum class Result {
    kAcquired,       // this is the running instance now
    kHeldElsewhere,  // another instance holds it
    kFailed,         // no runtime folder, or the file cannot be opened
  };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // folder: where the lock file lives (created, user only, when missing).
  Result Acquire(const std::string& folder);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
