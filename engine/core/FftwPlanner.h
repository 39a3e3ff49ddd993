// FFTW's planner keeps global state and is not thread-safe, while executing a
// finished plan is. Every engine component that creates or destroys an FFTW
// plan does so while holding the one lock below; fftw_execute and the
// new-array execute functions need no lock.
//
//   {
//     FftwPlannerLock lock;
//     plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
//   }
//
// The engine plans with FFTW_ESTIMATE: plans then do not depend on timing
// measurements, so an analysis gives the same numbers on every run and thread.
#pragma once

#include <mutex>

// The process-wide lock around FFTW plan creation and destruction.
std::mutex& FftwPlannerMutex();

// Holds FftwPlannerMutex() for the lifetime of the object.
class FftwPlannerLock {
 public:
  FftwPlannerLock() : m_lock(FftwPlannerMutex()) {}
  FftwPlannerLock(const FftwPlannerLock&) = delete;
  FftwPlannerLock& operator=(const FftwPlannerLock&) = delete;

 private:
  std::lock_guard<std::mutex> m_lock;
};
