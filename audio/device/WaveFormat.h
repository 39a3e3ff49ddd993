// The sound format shared by buffers, files and devices: the PCM fields of a
// WAV file's format chunk.
#pragma once

#include <cstdint>

#include "platform/base/SampleRate.h"

constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct WAVEFORMATEX {
  uint16_t wFormatTag = WAVE_FORMAT_PCM;
  uint16_t nChannels = 1;
  uint32_t nSamplesPerSec = pemu::kSampleRate;
  uint32_t nAvgBytesPerSec = 44100;
  uint16_t nBlockAlign = 2;
  uint16_t wBitsPerSample = 16;
  uint16_t cbSize = 0;  // extra format bytes; never written to a file

  friend bool operator==(const WAVEFORMATEX&, const WAVEFORMATEX&) = default;
};

// The system's one format: 16-bit mono PCM at 22050 Hz, the default above.
inline WAVEFORMATEX DefaultWaveFormat() { return WAVEFORMATEX{}; }
