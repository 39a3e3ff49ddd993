// The recorder's queue of captured buffers, with recycling: buffers that
// every consumer has passed are handed back to the producer for reuse instead
// of allocating new ones.
#pragma once

#include <cstddef>

#include "audio/GuardedPtrVector.h"
#include "audio/WaveBuffer.h"

class CGuardedBufferVectorIterator;

class CGuardedBufferVector : public CGuardedPtrVector<CWaveBuffer> {
 public:
  static constexpr size_t kNoRecycleEnd = 0xFFFFFFFF;

  explicit CGuardedBufferVector(size_t reserve = 1024) : CGuardedPtrVector(reserve) {}
  ~CGuardedBufferVector() override = default;

  // A new reader standing before the first sample; it waits for the first
  // buffer of an open, empty queue. The caller deletes it.
  CGuardedBufferVectorIterator* GetIterator();

  // The oldest buffer below both recycle ends, taken out of its slot (which
  // then holds null), or null when there is none.
  CWaveBuffer* GetRecycledBuffer();
  // Consumer which (0 or 1) has passed every buffer below index.
  void SetRecycleEnd(int which, size_t index);
  void SetRecycleEnd(size_t index);
  // Nothing is recycled until consumer 0 raises its end; consumer 1 never
  // holds buffers back.
  void ResetRecyleCounters();

  void DebugDllOffset() {}
  void DebugExeOffset() {}

 private:
  size_t m_nRecycled = 0;
  size_t m_RecycleEnd[2] = {0, 0};
};
