/*
 * Built on the first call, even if that comes during static initialisation.
 */
#include "engine/core/FftwPlanner.h"

std::mutex& FftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}
