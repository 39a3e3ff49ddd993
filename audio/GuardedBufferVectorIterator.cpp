/*
 * Walks the 16-bit samples of a buffer queue as one continuous run across buffer boundaries. A
 * place is a buffer index plus a pointer into that buffer's bytes: AccessBuffer enters a buffer,
 * StepForward moves on, and GetNextData steps before it reads. The iterator points into buffers it
 * does not own, so a buffer must stay alive and unchanged in size while an iterator stands in it.
 * The iterator's own fields have no lock here, so threads must not share one without their own.
 */
#include "audio/GuardedBufferVectorIterator.h"
#include "platform/base/SampleRate.h"

#include <cstring>

namespace {


}  // namespace

bool CGuardedBufferVectorIterator::CShortPointer::GetData(int& value) const {
  if (!m_pShort) return false;
  int16_t sample;
  // memcpy reads the sample without needing the byte pointer to be aligned for int16_t.
  std::memcpy(&sample, m_pShort, sizeof sample);
  value = sample;
  return true;
}

CGuardedBufferVectorIterator::CGuardedBufferVectorIterator(CGuardedBufferVector* vector) {
  SetBufferVector(vector);
}

CGuardedBufferVectorIterator::CGuardedBufferVectorIterator(const CGuardedBufferVectorIterator& other) {
  *this = other;
}

CGuardedBufferVectorIterator& CGuardedBufferVectorIterator::operator=(
    const CGuardedBufferVectorIterator& other) {
  if (this != &other) {
    m_pBufferVector = other.m_pBufferVector;
    m_nGlobalIndex = other.m_nGlobalIndex;
    m_pWaveBuffer = other.m_pWaveBuffer;
    m_pDataEnd = other.m_pDataEnd;
    // m_pCurData must point at this object's own m_ShortPointer; copying the pointer itself would
    // tie the two iterators' positions together.
    SetCurDataPtr(other.m_pCurData);
  }
  return *this;
}

void CGuardedBufferVectorIterator::SetBufferVector(CGuardedBufferVector* vector) {
  m_pBufferVector = vector;
  SetToBegin();
}

void CGuardedBufferVectorIterator::Clear() {
  m_pWaveBuffer = nullptr;
  m_pDataEnd = nullptr;
  m_pCurData = nullptr;
  m_ShortPointer.SetPosition(nullptr);
}

bool CGuardedBufferVectorIterator::SetToBegin() {
  if (!m_pBufferVector) {
    m_nGlobalIndex = 0;
    Clear();
    return false;
  }
  m_nGlobalIndex = m_pBufferVector->GetBeginIndex();
  // Has to precede AccessBuffer, which writes the position through m_pCurData; Clear may have left
  // that null.
  SetCurDataPtr(CDataPointer::kShort);
  if (!AccessBuffer(m_pBufferVector->GetAt(m_nGlobalIndex))) return false;
  // AccessBuffer stands on the first sample; null moves the place before it, so that the first
  // GetNextData returns sample 0 instead of skipping it.
  m_pCurData->SetPosition(nullptr);
  return true;
}

// An empty queue gives true although there is no sample to read, so the result alone does not
// promise data.
bool CGuardedBufferVectorIterator::SetToLast() {
  m_nGlobalIndex = 0;
  if (!m_pBufferVector) {
    Clear();
    return false;
  }
  const size_t count = m_pBufferVector->GetNumBuffers();
  if (count == 0) {
    Clear();
    return true;
  }
  m_nGlobalIndex = count - 1;
  SetCurDataPtr(CDataPointer::kShort);
  if (!AccessBuffer(m_pBufferVector->GetAt(m_nGlobalIndex))) return false;
  const size_t samples = m_pWaveBuffer->GetBytesCount() / sizeof(int16_t);
  // For 8 bytes, samples is 4 and the position is byte offset 6. A buffer without a whole sample
  // leaves the position at its start.
  if (samples) m_pCurData->SetPosition(m_pWaveBuffer->GetBuffer() + (samples - 1) * sizeof(int16_t));
  return true;
}

// Moves to the next sample, into the following buffers (empty ones skipped)
// when the current one is used up.
bool CGuardedBufferVectorIterator::StepForward() {
  if (!Valid()) return false;
  if (m_pCurData->GetPosition()) {
    m_pCurData->StepForward();
  } else {
    m_pCurData->SetPosition(m_pWaveBuffer->GetBuffer());
  }
  // A loop, since the next buffer may be empty too. A single odd byte at a buffer's end is less
  // than a sample and is passed over. AccessBuffer has already set the new buffer's start, so no
  // further step is needed.
  while (m_pDataEnd - m_pCurData->GetPosition() < static_cast<ptrdiff_t>(sizeof(int16_t))) {
    ++m_nGlobalIndex;
    if (!AccessBuffer(m_pBufferVector->GetAt(m_nGlobalIndex))) return false;
  }
  return true;
}

bool CGuardedBufferVectorIterator::GetNextData(int& value) {
  return StepForward() && m_pCurData->GetData(value);
}

bool CGuardedBufferVectorIterator::GetNextData(short& value) {
  int sample;
  if (!GetNextData(sample)) return false;
  value = static_cast<short>(sample);
  return true;
}

bool CGuardedBufferVectorIterator::GetData(int& value) const {
  return Valid() && m_pCurData->GetData(value);
}

bool CGuardedBufferVectorIterator::GetData(short& value) const {
  int sample;
  if (!GetData(sample)) return false;
  value = static_cast<short>(sample);
  return true;
}

// Also -1 before the first sample, which operator< relies on to sort that place ahead of sample 0.
int CGuardedBufferVectorIterator::GetLocalIndex() const {
  if (!Valid() || !m_pCurData->GetPosition()) return -1;
  return static_cast<int>(m_pCurData->ElementsFrom(m_pWaveBuffer->GetBuffer()));
}

double CGuardedBufferVectorIterator::GetTimeStamp() const {
  if (!Valid()) return -1.0;
  // Earlier buffers are counted at the current one's length, so the time presumes equal buffers:
  // index 2, 1000 samples each and local index 5 give 2005 / kSampleRate seconds.
  const double perBuffer = m_pWaveBuffer->GetBytesCount() / sizeof(int16_t);
  return (static_cast<double>(m_nGlobalIndex) * perBuffer + GetLocalIndex()) / pemu::kSampleRate;
}

void CGuardedBufferVectorIterator::Invalidate() { SetBufferVector(nullptr); }

// An iterator that is not valid equals nothing, not even itself.
bool CGuardedBufferVectorIterator::operator==(const CGuardedBufferVectorIterator& other) const {
  return Valid() && other.Valid() && m_pBufferVector == other.m_pBufferVector &&
         m_nGlobalIndex == other.m_nGlobalIndex &&
         m_pCurData->GetPosition() == other.m_pCurData->GetPosition();
}

bool CGuardedBufferVectorIterator::operator<(const CGuardedBufferVectorIterator& other) const {
  if (!Valid() || !other.Valid() || m_pBufferVector != other.m_pBufferVector) return false;
  if (m_nGlobalIndex != other.m_nGlobalIndex) return m_nGlobalIndex < other.m_nGlobalIndex;
  // Both in one buffer: before the first sample (null) comes first.
  return GetLocalIndex() < other.GetLocalIndex();
}

// On failure the pointers are dropped but m_nGlobalIndex keeps the index that was tried.
bool CGuardedBufferVectorIterator::AccessBuffer(CWaveBuffer* buffer) {
  if (!Valid() || !buffer) {
    Clear();
    return false;
  }
  m_pWaveBuffer = buffer;
  m_pDataEnd = buffer->GetBuffer() + buffer->GetBytesCount();
  m_pCurData->SetPosition(buffer->GetBuffer());
  return true;
}

void CGuardedBufferVectorIterator::SetCurDataPtr(CDataPointer::DataType_t) {
  m_ShortPointer.SetPosition(nullptr);
  m_pCurData = &m_ShortPointer;
}

void CGuardedBufferVectorIterator::SetCurDataPtr(const CDataPointer* other) {
  if (!other) {
    m_pCurData = nullptr;
    m_ShortPointer.SetPosition(nullptr);
    return;
  }
  m_ShortPointer.SetPosition(other->GetPosition());
  m_pCurData = &m_ShortPointer;
}
