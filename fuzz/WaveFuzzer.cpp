// The audio library's WAV reader (CWave::Load), as the program reads the
// recordings and sound effects it is given. What it accepts is saved and
// read back: the sound and its format must survive the round.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/Wave.h"
#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"

namespace {

bool SameSound(const CWave& a, const CWave& b) {
  const WAVEFORMATEX fa = a.GetFormat(), fb = b.GetFormat();
  return a.GetNumOfSamples() == b.GetNumOfSamples() &&
         (a.GetNumOfSamples() == 0 ||
          std::memcmp(a.GetBuffer(), b.GetBuffer(), a.GetNumOfSamples()) == 0) &&
         fa.wFormatTag == fb.wFormatTag && fa.nChannels == fb.nChannels &&
         fa.nSamplesPerSec == fb.nSamplesPerSec && fa.nAvgBytesPerSec == fb.nAvgBytesPerSec &&
         fa.nBlockAlign == fb.nBlockAlign && fa.wBitsPerSample == fb.wBitsPerSample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return 0;
  pemu::DiagCapture quiet;
  CWave wave;
  try {
    wave.Load(stream.get(), L"fuzz.wav");
  } catch (const CFileException&) {
    return 0;  // the reader's report of a file it refuses
  }

  char* saved = nullptr;
  size_t savedSize = 0;
  std::FILE* out = open_memstream(&saved, &savedSize);
  if (!out) return 0;
  wave.Save(out, L"fuzz.wav");
  std::fclose(out);
  CWave again;
  fuzz::ByteStream back(reinterpret_cast<const uint8_t*>(saved), savedSize);
  again.Load(back.get(), L"fuzz.wav");
  const bool same = SameSound(wave, again);
  std::free(saved);
  if (!same) __builtin_trap();
  return 0;
}
