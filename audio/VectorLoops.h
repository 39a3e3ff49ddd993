// Loops of the speed change that are also compiled for processors with AVX2
// and chosen by the processor the library runs on. A loop so compiled does
// the same operations on more values at a time, in the same order and
// without fused multiply-adds, so its results are those of the plain loop.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define PEMU_X86_VECTORS 1
#define PEMU_AVX2 __attribute__((target("avx2")))

// Whether the processor has AVX2.
inline bool HasAvx2() {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}
#else
inline bool HasAvx2() { return false; }
#endif
