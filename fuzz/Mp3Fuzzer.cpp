// MP3 files into the sentence record (ZWVFile::LoadFromMP3File): student
// recordings the program grades from MP3.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/record/ZWVFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return 0;
  pemu::DiagCapture quiet;
  ZWVFile record;
  if (record.LoadFromMP3File(stream.get()) != ZWV_OK) {
    // A refused file leaves the record empty.
    if (record.GetNumOfSamples() != 0 || record.GetSamples() != nullptr) __builtin_trap();
    return 0;
  }
  // Every sample is there to read.
  volatile long sum = 0;
  for (uint32_t i = 0; i < record.GetNumOfSamples(); ++i) sum = sum + record.GetSamples()[i];
  return 0;
}
