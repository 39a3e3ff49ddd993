#include "DelayedReplyCancelFlag.h"

std::atomic<bool>& DelayedReplyCancelFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
