// FFTW's planner keeps process-wide state: executing existing plans is safe
// from any thread, but creating or destroying a plan must hold this lock.
#pragma once

#include <mutex>

inline std::mutex& FftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}
