// The error CWave::Save and CWave::Load raise when a WAV file cannot be
// opened, read or written, or is not a WAV file. Besides std::bad_alloc it is
// the only exception that leaves the audio library.
#pragma once

#include <stdexcept>
#include <string>

class CFileException : public std::runtime_error {
 public:
  enum Cause {
    kGeneric,      // opening, writing or closing failed; m_lOsError tells why
    kInvalidFile,  // the bytes are not a WAV file this library reads
    kEndOfFile,    // the file ended inside a field or before its data
  };

  CFileException(Cause cause, const std::wstring& fileName, int osError = 0);

  Cause m_cause;
  std::wstring m_strFileName;
  int m_lOsError;  // errno, 0 when not known
};
