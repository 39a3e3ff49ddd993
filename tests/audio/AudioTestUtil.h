// Helpers shared by the audio tests: test sounds, files and commands.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/Wave.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/TestSound.h"

namespace audiotest {

using ::FinishesWithin;

// 0, 1, 2, ... wrapping at 16 bits: every sample tells where it came from.
inline std::vector<short> Ramp(size_t n, int start = 0) {
  std::vector<short> s(n);
  // The sum is cut to 16 bits before it becomes signed, so 32767 is followed by -32768 and 65536
  // by 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<short>(static_cast<uint16_t>(start + i));
  return s;
}

inline CWave MakeWave(const std::vector<short>& samples) {
  CWave wave;
  // The length is in bytes, two a sample. The const_cast is there because SetBuffer takes a
  // pointer to non-const data.
  wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<short*>(samples.data())), samples.size() * 2, true);
  return wave;
}

inline std::vector<short> Samples(const CWave& wave) {
  // The count is halved because it is in bytes here: a wave made from 10 samples gives 20. An
  // empty wave skips memcpy, which must not be given a null pointer.
  std::vector<short> s(wave.GetNumOfSamples() / 2);
  if (!s.empty()) std::memcpy(s.data(), wave.GetBuffer(), s.size() * 2);
  return s;
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  // A file that cannot be opened gives the same empty result as an empty file.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Standard output of a shell command; exit status in *status.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, so 0 means success but exit code 1 arrives as 256. If popen
    // fails, *status keeps the caller's value.
    const int rc = pclose(p);
    if (status) *status = rc;
  }
  return out;
}

}  // namespace audiotest
