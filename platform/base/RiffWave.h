// The RIFF WAVE layout that the WAV readers and writer share (the audio
// library's CWave and the ZWV5 stand-in's chunk walker): chunk ids, and the
// PCM fields of the "fmt " chunk, little-endian. What each reader accepts of a
// file stays its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/LittleEndian.h"

namespace riff {

inline constexpr size_t kChunkHeaderBytes = 8;  // four-byte id, then the body's size
inline constexpr size_t kFormatBytes = 16;      // the PCM fields of a "fmt " body
inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatExtensible = 0xFFFE;
inline constexpr size_t kExtensibleFormatBytes = 40;
inline constexpr size_t kSubFormatOffset = 24;  // in an extensible "fmt " body

// Bytes a chunk of body size `size` takes after its header: a body of odd
// size is followed by one pad byte.
inline constexpr size_t PaddedBodyBytes(size_t size) { return size + (size & 1); }

inline bool IsId(const unsigned char* bytes, const char (&id)[5]) {
  return std::memcmp(bytes, id, 4) == 0;
}

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

// The kFormatBytes bytes at the start of a "fmt " body.
inline Format ReadFormat(const unsigned char* p) {
  return {le::ReadUint16(p),      le::ReadUint16(p + 2),  le::ReadUint32(p + 4),
          le::ReadUint32(p + 8), le::ReadUint16(p + 12), le::ReadUint16(p + 14)};
}

inline void WriteFormat(unsigned char* p, const Format& f) {
  le::WriteUint16(p, f.tag);
  le::WriteUint16(p + 2, f.channels);
  le::WriteUint32(p + 4, f.samplesPerSec);
  le::WriteUint32(p + 8, f.avgBytesPerSec);
  le::WriteUint16(p + 12, f.blockAlign);
  le::WriteUint16(p + 14, f.bitsPerSample);
}

}  // namespace riff
