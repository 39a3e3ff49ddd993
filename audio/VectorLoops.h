// Loops of the speed change that are also compiled for processors with AVX2
// and chosen by the processor the library runs on. A loop so compiled does
// the same operations on more values at a time, in the same order and
// without fused multiply-adds, so its results are those of the plain loop.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define PEMU_X86_VECTORS 1
#define PEMU_AVX2 __attribute__((target("avx2")))
#endif

// Whether the AVX2 loops run: the processor has AVX2 and they are not
// turned off.
bool HasAvx2();

// Turns the AVX2 loops off (false) or back on where the processor has AVX2;
// the tests check the plain loops so. Not while a speed change runs.
void UseAvx2Loops(bool on);
