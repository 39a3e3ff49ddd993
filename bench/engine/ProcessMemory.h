// The benchmark process's resident memory, for the benchmarks that print
// their peak memory beside their time.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in megabytes: "VmRSS:" resident memory now,
// "VmHWM:" its peak since the last reset.
inline double StatusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0.0;
  while (status >> key) {
    if (key == field) {
      status >> kb;
      break;
    }
    status.ignore(1 << 10, '\n');
  }
  return kb / 1024.0;
}

// Starts the peak ("VmHWM:") over from the resident memory now.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
