/*
 * Keeps one process-wide switch for the AVX2 loops, set from the processor's own answer on first
 * use.
 */
#include "audio/VectorLoops.h"

#include <atomic>

namespace {

bool CpuHasAvx2() {
#ifdef PEMU_X86_VECTORS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool>& Avx2On() {
  static std::atomic<bool> on{CpuHasAvx2()};
  return on;
}

}  // namespace

bool HasAvx2() { return Avx2On().load(std::memory_order_relaxed); }

// Asks the processor again, since the stored flag may have been turned off.
void UseAvx2Loops(bool on) { Avx2On().store(on && CpuHasAvx2(), std::memory_order_relaxed); }
