// One engine operation at a time in the process.
//
// The engine keeps its front end, classifiers (whose layers hold their
// outputs), dictionaries and models in process-wide objects that every
// analysis writes or reads, while the main program calls it from several
// threads (each local server's receive thread, the main thread, the
// speech-to-text grading). Every exported operation that loads, aligns,
// analyses, grades or annotates therefore holds this lock for its whole run:
//
//   int AnalyzedAudio::Align(uint32_t n, int16_t* samples) {
//     EngineLock lock;
//     ...
//   }
//
// The lock is recursive, so an operation may call another exported one (a
// grading that aligns and analyses) without releasing it in between. Code
// inside the engine that runs only under an exported operation takes nothing.
#pragma once

#include <mutex>

// The process-wide engine lock.
std::recursive_mutex& EngineMutex();

// Holds EngineMutex() for the lifetime of the object.
class EngineLock {
 public:
  EngineLock() : m_lock(EngineMutex()) {}
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> m_lock;
};
