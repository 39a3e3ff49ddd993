// An owned byte array with its length: the unit of the recorder's queue and
// the storage of a CWave.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using DWORD = uint32_t;

class CWaveBuffer {
 public:
  CWaveBuffer() = default;
  CWaveBuffer(const CWaveBuffer& other);
  CWaveBuffer& operator=(const CWaveBuffer& other);
  virtual ~CWaveBuffer();

  // SetBytesCount(len), then copies len bytes in.
  void CopyBuffer(const BYTE* data, DWORD len);
  const BYTE* GetBuffer() const { return m_pData; }
  BYTE* GetBuffer() { return m_pData; }
  DWORD GetBytesCount() const { return m_nBytes; }
  // Frees the old array and adopts data, which must come from new BYTE[].
  void SetBuffer(BYTE* data, DWORD len);
  // Growing gives a new all-zero array (the old bytes are not kept);
  // shrinking keeps the array and only lowers the count. Throws
  // std::bad_alloc when the array cannot be had.
  void SetBytesCount(DWORD len);

 private:
  BYTE* m_pData = nullptr;
  DWORD m_nBytes = 0;
};
