// Saved takes as the student playback reads them back (WavFileReader): any
// bytes give samples only from a data chunk inside the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/lesson/WavFileReader.h"
#include "platform/base/Diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pemu::DiagCapture quiet;  // the reader tells how much it read
  const WavFileReader take(std::span<const uint8_t>(data, size));
  if (take.Samples().size() * 2 > size) __builtin_trap();
  return 0;
}
