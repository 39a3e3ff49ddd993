// A sound with its format: filled by the caller, played by CWaveOut, changed
// in speed by AdjustSpeed and saved as or loaded from a WAV file.
//
// WAV files are the 44-byte RIFF WAVE layout for PCM: "RIFF", data bytes + 36,
// "WAVEfmt ", 16, the format's PCM fields, "data", data bytes, then the bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "audio/FileException.h"
#include "audio/WaveBuffer.h"
#include "audio/device/WaveFormat.h"

class CWave {
 public:
  CWave() = default;  // empty, default format
  CWave(const CWave& other) = default;
  CWave& operator=(const CWave& other);  // deep copy; self-assignment does nothing
  virtual ~CWave() = default;

  const BYTE* GetBuffer() const { return m_Buffer.GetBuffer(); }
  WAVEFORMATEX GetFormat() const { return m_Format; }
  // The length in bytes, whatever the name says: callers divide by the block
  // align where they need samples.
  size_t GetNumOfSamples() const { return m_Buffer.GetBytesCount(); }

  // copy: the bytes are copied in; otherwise the array (from new BYTE[]) is
  // adopted and freed by this object. The format stays. Throws std::bad_alloc
  // when a copy cannot be allocated.
  virtual void SetBuffer(BYTE* data, size_t bytes, bool copy);

  // Write a WAV file; a file that cannot be created or written raises
  // CFileException. The open-file forms name the file in the exception only.
  void Save(const std::wstring& path) const;
  void Save(std::FILE* file, const std::wstring& name = {}) const;
  // Read a WAV file into format and bytes. A file that cannot be read or is
  // not a WAV file raises CFileException and leaves this object as it was.
  void Load(const std::wstring& path);
  void Load(std::FILE* file, const std::wstring& name = {});

 private:
  CWaveBuffer m_Buffer;
  WAVEFORMATEX m_Format;
};
