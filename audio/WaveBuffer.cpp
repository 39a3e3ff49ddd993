/*
 * Owns one array for its whole life: a larger count replaces the array, a smaller one keeps it.
 */
#include "audio/WaveBuffer.h"

#include <cstring>

CWaveBuffer::CWaveBuffer(const CWaveBuffer& other) { CopyBuffer(other.m_pData, other.m_nBytes); }

CWaveBuffer& CWaveBuffer::operator=(const CWaveBuffer& other) {
  if (this != &other) {
    // Copy first so that a failed allocation leaves this buffer as it was.
    BYTE* copy = other.m_nBytes ? new BYTE[other.m_nBytes] : nullptr;
    if (copy) std::memcpy(copy, other.m_pData, other.m_nBytes);
    SetBuffer(copy, other.m_nBytes);
  }
  return *this;
}

CWaveBuffer::~CWaveBuffer() { delete[] m_pData; }

void CWaveBuffer::CopyBuffer(const BYTE* data, DWORD len) {
  // Growing frees the old array, so data must not point into this buffer.
  SetBytesCount(len);
  if (len) std::memcpy(m_pData, data, len);
}

void CWaveBuffer::SetBuffer(BYTE* data, DWORD len) {
  if (data != m_pData) delete[] m_pData;
  m_pData = data;
  m_nBytes = data ? len : 0;
}

void CWaveBuffer::SetBytesCount(DWORD len) {
  // Compares with the count, not the array's real size: going from 100 to 40 to 60 allocates
  // again.
  if (len > m_nBytes) {
    BYTE* grown = new BYTE[len]();
    delete[] m_pData;
    m_pData = grown;
  }
  m_nBytes = len;
}
