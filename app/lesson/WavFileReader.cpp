#include "app/lesson/WavFileReader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/base/RiffWave.h"
#include "platform/base/Text.h"
#include "platform/base/SampleRate.h"

namespace {

// RIFF id, RIFF size, WAVE id, the format chunk's header and the PCM fields
// of its body; the canonical file's data chunk header follows.
constexpr size_t kFormatBody = 12 + riff::kChunkHeaderBytes;
constexpr size_t kCanonicalHeader = kFormatBody + riff::kFormatBytes;
constexpr size_t kCanonicalFileHeader = kCanonicalHeader + riff::kChunkHeaderBytes;

bool IsDataId(const uint8_t* id) {
  static constexpr char kData[] = "data";
  for (int i = 0; i < 4; ++i) {
    if (std::tolower(id[i]) != kData[i]) return false;
  }
  return true;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return {};
  const long length = std::ftell(file.get());
  if (length <= static_cast<long>(kCanonicalFileHeader) || length > WavFileReader::kMaxFileSize ||
      std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return {};
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    pemu::DiagOutput() << "malloc failed!\n";
    return {};
  }
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  return bytes;
}

}  // namespace

WavFileReader::WavFileReader(const std::wstring& path) {
  const std::vector<uint8_t> bytes = ReadFile(pemu::WideToUtf8(path));
  Parse(bytes);
}

WavFileReader::WavFileReader(std::span<const uint8_t> bytes) {
  if (bytes.size() <= static_cast<size_t>(kMaxFileSize)) Parse(bytes);
}

// Every chunk size is bounded by the bytes that are left, so no size (a
// negative one, or one past the end as written by programs that stream to a
// pipe) can move the walk backwards or read beyond the file. A chunk of odd
// size is followed by its pad byte.
void WavFileReader::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() <= kCanonicalFileHeader) return;
  const uint8_t* p = bytes.data();
  const riff::Format format = riff::ReadFormat(p + kFormatBody);
  m_channels = format.channels;
  m_sampleRate = format.samplesPerSec;
  m_bitsPerSample = format.bitsPerSample;

  size_t pos = kCanonicalHeader;
  const size_t formatBytes = riff::PaddedBodyBytes(le::ReadUint32(p + kFormatBody - 4));
  if (formatBytes > riff::kFormatBytes) {
    pos += std::min<size_t>(formatBytes - riff::kFormatBytes, bytes.size() - pos);
  }
  while (bytes.size() - pos >= riff::kChunkHeaderBytes) {
    const uint8_t* chunk = p + pos;
    pos += riff::kChunkHeaderBytes;
    const size_t size = std::min<size_t>(le::ReadUint32(chunk + 4), bytes.size() - pos);
    if (!IsDataId(chunk)) {
      pos += std::min(riff::PaddedBodyBytes(size), bytes.size() - pos);
      continue;
    }
    if (m_channels != 1 || m_sampleRate != pemu::kSampleRate || m_bitsPerSample != 16) return;
    try {
      m_samples.resize(size / 2);
    } catch (const std::bad_alloc&) {
      pemu::DiagOutput() << "m_saData malloc failed";
      return;
    }
    for (size_t i = 0; i < m_samples.size(); ++i) m_samples[i] = le::ReadInt16(p + pos + 2 * i);
    pemu::DiagOutput() << "readCount = " << m_samples.size() * 2 << "\n";
    return;
  }
}
