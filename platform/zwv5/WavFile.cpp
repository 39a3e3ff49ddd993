/*
 * Loads a WAV file into memory and extracts its 16-bit samples. ReadWavFile fetches the bytes
 * through ReadRestOfFile, and DecodeWav walks the chunks until it meets the sample data. The
 * format chunk must come before the data chunk, because the channel count decides how the data is
 * cut into frames. On failure the audio argument may already hold the format fields.
 */
#include "platform/zwv5/WavFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/base/LittleEndian.h"
#include "platform/base/RiffWave.h"
#include "platform/zwv5/SentenceFile.h"

namespace zwv5 {
namespace {

constexpr size_t kMaxWavBytes = 512u << 20;

}  // namespace

WavResult DecodeWav(std::span<const unsigned char> bytes, WavAudio& audio) {
  if (bytes.size() < 12 || !riff::IsId(bytes.data(), "RIFF") ||
      !riff::IsId(bytes.data() + 8, "WAVE")) {
    return WAV_ERR_FORMAT;
  }
  bool haveFormat = false;
  size_t pos = 12;
  // pos never exceeds the size here, so the subtraction can't wrap; the break at the end of the
  // loop keeps it so.
  while (bytes.size() - pos >= riff::kChunkHeaderBytes) {
    const unsigned char* chunk = bytes.data() + pos;
    const unsigned char* body = chunk + riff::kChunkHeaderBytes;
    const size_t left = bytes.size() - pos - riff::kChunkHeaderBytes;
    size_t size = le::ReadUint32(chunk + 4);
    if (riff::IsId(chunk, "fmt ")) {
      if (size < riff::kFormatBytes || size > left) return WAV_ERR_FORMAT;
      const riff::Format format = riff::ReadFormat(body);
      uint16_t tag = format.tag;
      // The extensible form moves the real format code to the start of the sub-format field.
      if (tag == riff::kFormatExtensible && size >= riff::kExtensibleFormatBytes) {
        tag = le::ReadUint16(body + riff::kSubFormatOffset);
      }
      audio.channels = format.channels;
      audio.sampleRate = static_cast<int>(format.samplesPerSec);
      if (tag != riff::kFormatPcm || format.bitsPerSample != 16 || audio.channels < 1 ||
          audio.channels > 2 || audio.sampleRate <= 0) {
        return WAV_ERR_FORMAT;
      }
      haveFormat = true;
    } else if (riff::IsId(chunk, "data")) {
      if (!haveFormat) return WAV_ERR_FORMAT;
      size = std::min(size, left);
      const size_t frameBytes = 2 * static_cast<size_t>(audio.channels);
      // Keeps whole frames only: 10 bytes of stereo give 10 / 4 = 2 frames, so 4 samples, and the
      // last 2 bytes are dropped.
      const size_t count = size / frameBytes * audio.channels;
      audio.samples.resize(count);
      for (size_t i = 0; i < count; ++i) audio.samples[i] = le::ReadInt16(body + 2 * i);
      return WAV_OK;
    }
    if (size > left) return WAV_ERR_FORMAT;
    pos += riff::kChunkHeaderBytes + riff::PaddedBodyBytes(size);
    // The padding of an odd-sized last chunk may be absent, which puts pos past the end.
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
