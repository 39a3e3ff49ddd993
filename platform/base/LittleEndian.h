// Reading and writing little-endian fields of stored byte layouts (the
// align-info block, sentence files, WAV headers). Fields are always moved byte by byte, so
// neither the host's byte order nor its struct padding can leak into a file.
#pragma once

#include <bit>
#include <cstdint>

namespace le {

inline uint16_t ReadUint16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t ReadInt16(const unsigned char* p) { return static_cast<int16_t>(ReadUint16(p)); }
inline uint32_t ReadUint32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t ReadInt32(const unsigned char* p) { return static_cast<int32_t>(ReadUint32(p)); }
inline float ReadFloat32(const unsigned char* p) { return std::bit_cast<float>(ReadUint32(p)); }

inline void WriteUint16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void WriteInt16(unsigned char* p, int16_t v) { WriteUint16(p, static_cast<uint16_t>(v)); }
inline void WriteUint32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void WriteInt32(unsigned char* p, int32_t v) { WriteUint32(p, static_cast<uint32_t>(v)); }
inline void WriteFloat32(unsigned char* p, float v) { WriteUint32(p, std::bit_cast<uint32_t>(v)); }

}  // namespace le
