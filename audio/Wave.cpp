/*
 * Saves a sound as a WAV file and loads one back, raising CFileException when the file fails.
 * Saving builds the whole header in memory and writes it before the bytes. Loading goes through
 * WavReader, which turns a short read or a wrong tag into an exception, and collects format and
 * data in locals before the members change. The forms that take a path own the file they open and
 * close it on both ways out; the forms that take a FILE leave it open.
 */
#include "audio/Wave.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/base/RiffWave.h"
#include "platform/base/Text.h"

namespace {

constexpr size_t kHeaderBytes = 44;

// File bytes shown in a diagnostic line, made safe to print as UTF-8.
std::string Printable(const BYTE* bytes, size_t n) {
  return pemu::WideToUtf8(pemu::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), n)));
}

// Reads a WAV file field by field; every short read raises kEndOfFile.
class WavReader {
 public:
  WavReader(std::FILE* file, const std::wstring& name) : m_file(file), m_name(name) {}

  void Read(BYTE* to, size_t n) {
    // fread returns a short count both at the end and on an error; only ferror tells them apart.
    if (std::fread(to, 1, n, m_file) != n) Fail(std::ferror(m_file) ? CFileException::kGeneric : CFileException::kEndOfFile);
  }
  uint16_t Read16() {
    BYTE b[2];
    Read(b, 2);
    return le::ReadUint16(b);
  }
  uint32_t Read32() {
    BYTE b[4];
    Read(b, 4);
    return le::ReadUint32(b);
  }
  // Reads instead of seeking, so a file that ends inside the skipped bytes still raises
  // kEndOfFile.
  void Skip(size_t n) {
    BYTE b[16];
    while (n) {
      const size_t k = std::min(n, sizeof b);
      Read(b, k);
      n -= k;
    }
  }
  // Up to `declared` bytes, fewer when the file ends first: the size field is
  // bounded by what the file holds, never trusted for the allocation.
  std::vector<BYTE> ReadData(uint32_t declared) {
    std::vector<BYTE> data;
    constexpr size_t kChunk = 1 << 16;
    // If 100000 bytes are declared and 70000 remain, the first pass reads 65536, the second asks
    // for 34464 and gets 4464, and the vector is cut to 70000.
    while (data.size() < declared) {
      const size_t want = std::min<size_t>(kChunk, declared - data.size());
      const size_t at = data.size();
      data.resize(at + want);
      const size_t got = std::fread(data.data() + at, 1, want, m_file);
      data.resize(at + got);
      if (got < want) {
        if (std::ferror(m_file)) Fail(CFileException::kGeneric);
        break;
      }
    }
    return data;
  }
  [[noreturn]] void Fail(CFileException::Cause cause) {
    throw CFileException(cause, m_name, cause == CFileException::kGeneric ? errno : 0);
  }

 private:
  std::FILE* m_file;
  // A reference, so the name must outlive the reader.
  const std::wstring& m_name;
};

}  // namespace

CWave& CWave::operator=(const CWave& other) {
  if (this != &other) {
    // The buffer goes first: its allocation may throw, and the old format must then still stand
    // beside the old bytes.
    m_Buffer = other.m_Buffer;
    m_Format = other.m_Format;
  }
  return *this;
}

void CWave::SetBuffer(BYTE* data, size_t bytes, bool copy) {
  // The buffer counts in 32 bits. Throwing before the array is adopted leaves it with the caller.
  if (bytes > UINT32_MAX) throw std::bad_alloc();
  if (copy) {
    m_Buffer.CopyBuffer(data, static_cast<DWORD>(bytes));
  } else {
    m_Buffer.SetBuffer(data, static_cast<DWORD>(bytes));
  }
}

void CWave::Save(const std::wstring& path) const {
  std::FILE* file = std::fopen(pemu::WideToUtf8(path).c_str(), "wb");
  if (!file) throw CFileException(CFileException::kGeneric, path, errno);
  try {
    Save(file, path);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  if (std::fclose(file) != 0) throw CFileException(CFileException::kGeneric, path, errno);
}

void CWave::Save(std::FILE* file, const std::wstring& name) const {
  const DWORD bytes = m_Buffer.GetBytesCount();
  BYTE header[kHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data,
  // so 1000 data bytes give 1036.
  le::WriteUint32(header + 4, bytes + 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  le::WriteUint32(header + 16, riff::kFormatBytes);
  riff::WriteFormat(header + 20, {m_Format.wFormatTag, m_Format.nChannels, m_Format.nSamplesPerSec,
                                  m_Format.nAvgBytesPerSec, m_Format.nBlockAlign,
                                  m_Format.wBitsPerSample});
  std::memcpy(header + 36, "data", 4);
  le::WriteUint32(header + 40, bytes);
  // fwrite may only fill the stream's buffer, so the flush brings a failed write to light here,
  // also for callers who keep the file open.
  if (std::fwrite(header, 1, kHeaderBytes, file) != kHeaderBytes ||
      (bytes && std::fwrite(m_Buffer.GetBuffer(), 1, bytes, file) != bytes) ||
      std::fflush(file) != 0) {
    throw CFileException(CFileException::kGeneric, name, errno);
  }
}

void CWave::Load(const std::wstring& path) {
  std::FILE* file = std::fopen(pemu::WideToUtf8(path).c_str(), "rb");
  if (!file) throw CFileException(CFileException::kGeneric, path, errno);
  try {
    Load(file, path);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

void CWave::Load(std::FILE* file, const std::wstring& name) {
  WavReader in(file, name);
  BYTE tag[8];
  in.Read(tag, 4);
  if (!riff::IsId(tag, "RIFF")) {
    pemu::DiagError() << "RIFF is not <" << Printable(tag, 4) << ">\n";
    in.Fail(CFileException::kInvalidFile);
  }
  in.Read32();  // RIFF size, not needed
  in.Read(tag, 8);
  if (std::memcmp(tag, "WAVEfmt ", 8) != 0) {
    pemu::DiagError() << "WAVEfmt is not <" << Printable(tag, 8) << ">\n";
    in.Fail(CFileException::kInvalidFile);
  }
  const uint32_t formatSize = in.Read32();
  // 16 bytes are the plain PCM fields; 18 add the two-byte cbSize, read below.
  if (formatSize != 16 && formatSize != 18) in.Fail(CFileException::kInvalidFile);
  BYTE fields[riff::kFormatBytes];
  in.Read(fields, sizeof fields);
  const riff::Format read = riff::ReadFormat(fields);
  WAVEFORMATEX format;
  format.wFormatTag = read.tag;
  format.nChannels = read.channels;
  format.nSamplesPerSec = read.samplesPerSec;
  format.nAvgBytesPerSec = read.avgBytesPerSec;
  format.nBlockAlign = read.blockAlign;
  format.wBitsPerSample = read.bitsPerSample;
  format.cbSize = 0;
  if (formatSize == 18) {
    format.cbSize = in.Read16();
    in.Skip(12);  // the fact chunk that follows such a format
  }
  in.Read(tag, 4);
  if (!riff::IsId(tag, "data")) {
    pemu::DiagError() << "data is <" << Printable(tag, 4) << ">\n";
  }
  std::vector<BYTE> data = in.ReadData(in.Read32());
  // This copy can throw, so the format is set only after it.
  m_Buffer.CopyBuffer(data.data(), static_cast<DWORD>(data.size()));
  m_Format = format;
}
