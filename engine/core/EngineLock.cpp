/*
 * Function-local, so the mutex exists before its first user needs it.
 */
#include "engine/core/EngineLock.h"

std::recursive_mutex& EngineMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
