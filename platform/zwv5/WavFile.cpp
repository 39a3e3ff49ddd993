#include "WavFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "LittleEndian.h"
#include "SentenceFile.h"

namespace zwv5 {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kMaxWavBytes = 512u << 20;

bool Is(const unsigned char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

}  // namespace

WavResult DecodeWav(std::span<const unsigned char> bytes, WavAudio& audio) {
  if (bytes.size() < 12 || !Is(bytes.data(), "RIFF") || !Is(bytes.data() + 8, "WAVE")) {
    return WAV_ERR_FORMAT;
  }
  bool haveFormat = false;
  size_t pos = 12;
  while (bytes.size() - pos >= 8) {
    const unsigned char* chunk = bytes.data() + pos;
    const size_t left = bytes.size() - pos - 8;
    size_t size = le::ReadUint32(chunk + 4);
    if (Is(chunk, "fmt ")) {
      if (size < 16 || size > left) return WAV_ERR_FORMAT;
      uint16_t tag = le::ReadUint16(chunk + 8);
      if (tag == kFormatExtensible && size >= 40) tag = le::ReadUint16(chunk + 8 + 24);
      audio.channels = le::ReadUint16(chunk + 10);
      audio.sampleRate = static_cast<int>(le::ReadUint32(chunk + 12));
      const int bits = le::ReadUint16(chunk + 22);
      if (tag != kFormatPcm || bits != 16 || audio.channels < 1 || audio.channels > 2 ||
          audio.sampleRate <= 0) {
        return WAV_ERR_FORMAT;
      }
      haveFormat = true;
    } else if (Is(chunk, "data")) {
      if (!haveFormat) return WAV_ERR_FORMAT;
      size = std::min(size, left);
      const size_t frameBytes = 2 * static_cast<size_t>(audio.channels);
      const size_t count = size / frameBytes * audio.channels;
      audio.samples.resize(count);
      for (size_t i = 0; i < count; ++i) audio.samples[i] = le::ReadInt16(chunk + 8 + 2 * i);
      return WAV_OK;
    }
    if (size > left) return WAV_ERR_FORMAT;
    pos += 8 + size + (size & 1);
    if (pos > bytes.size()) break;
  }
  return WAV_ERR_FORMAT;
}

WavResult ReadWavFile(const char* path, WavAudio& audio) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return WAV_ERR_OPEN;
  std::vector<unsigned char> bytes;
  const ZWVErrorType read = ReadRestOfFile(file.get(), kMaxWavBytes, bytes);
  if (read == ZWV_ERR_TOO_LARGE) return WAV_ERR_FORMAT;
  if (read != ZWV_OK) return WAV_ERR_OPEN;
  return DecodeWav(bytes, audio);
}

}  // namespace zwv5
