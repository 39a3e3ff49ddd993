/*
 * Hands captured buffers back for reuse in index order, up to the lower of the two consumers'
 * recycle ends; the mutex guards the counters.
 */
#include "audio/GuardedBufferVector.h"

#include <algorithm>

#include "audio/GuardedBufferVectorIterator.h"

CGuardedBufferVectorIterator* CGuardedBufferVector::GetIterator() {
  return new CGuardedBufferVectorIterator(this);
}

CWaveBuffer* CGuardedBufferVector::GetRecycledBuffer() {
  std::lock_guard lock(m_Mutex);
  const size_t end = std::min(m_RecycleEnd[0], m_RecycleEnd[1]);
  // With ends 3 and kNoRecycleEnd, slots 0 to 2 go out in turn, then null.
  if (m_nRecycled >= end || m_nRecycled >= m_Buffers.size()) return nullptr;
  CWaveBuffer* buffer = m_Buffers[m_nRecycled];
  // The emptied slot stays, so later buffers keep their indexes.
  m_Buffers[m_nRecycled++] = nullptr;
  return buffer;
}

void CGuardedBufferVector::SetRecycleEnd(int which, size_t index) {
  std::lock_guard lock(m_Mutex);
  m_RecycleEnd[which ? 1 : 0] = index;
}

void CGuardedBufferVector::SetRecycleEnd(size_t index) {
  std::lock_guard lock(m_Mutex);
  m_RecycleEnd[0] = m_RecycleEnd[1] = index;
}

void CGuardedBufferVector::ResetRecyleCounters() {
  std::lock_guard lock(m_Mutex);
  m_nRecycled = 0;
  m_RecycleEnd[0] = 0;
  m_RecycleEnd[1] = kNoRecycleEnd;
}
