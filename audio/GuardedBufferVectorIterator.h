// Reads the 16-bit samples of a CGuardedBufferVector one by one across buffer
// boundaries, waiting while the next buffer is still being recorded.
//
// A valid iterator stands on a sample of its current buffer, or just before
// the first sample of the queue (after SetToBegin), from which GetNextData
// yields sample 0. Iterators are not locked: each is used by one thread at a
// time. Copies are independent of their source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/GuardedBufferVector.h"
#include "audio/WaveBuffer.h"

class CGuardedBufferVectorIterator {
 public:
  // A typed position inside a buffer; null position: before the first sample.
  class CDataPointer {
   public:
    enum DataType_t { kShort = 0 };  // the only element type; any value selects it

    explicit CDataPointer(DataType_t type) : m_Type(type) {}
    virtual ~CDataPointer() = default;

    virtual void SetPosition(const BYTE* position) = 0;
    virtual const BYTE* GetPosition() const = 0;
    virtual bool GetData(int& value) const = 0;  // false without a position
    virtual void StepForward() = 0;
    virtual void StepBack() = 0;
    virtual ptrdiff_t ElementsFrom(const BYTE* base) const = 0;
    virtual size_t GetElementSize() const = 0;

    DataType_t GetType() const { return m_Type; }

   private:
    DataType_t m_Type;
  };

  class CShortPointer : public CDataPointer {
   public:
    explicit CShortPointer(DataType_t type = kShort) : CDataPointer(type) {}
    void SetPosition(const BYTE* position) override { m_pShort = position; }
    const BYTE* GetPosition() const override { return m_pShort; }
    bool GetData(int& value) const override;
    void StepForward() override { m_pShort += sizeof(int16_t); }
    void StepBack() override { m_pShort -= sizeof(int16_t); }
    ptrdiff_t ElementsFrom(const BYTE* base) const override {
      return (m_pShort - base) / static_cast<ptrdiff_t>(sizeof(int16_t));
    }
    size_t GetElementSize() const override { return sizeof(int16_t); }

   private:
    const BYTE* m_pShort = nullptr;  // kept as bytes: buffers need not be aligned
  };

  explicit CGuardedBufferVectorIterator(CGuardedBufferVector* vector = nullptr);
  CGuardedBufferVectorIterator(const CGuardedBufferVectorIterator& other);
  CGuardedBufferVectorIterator& operator=(const CGuardedBufferVectorIterator& other);
  virtual ~CGuardedBufferVectorIterator() = default;

  // Bind to vector (null unbinds) and SetToBegin.
  void SetBufferVector(CGuardedBufferVector* vector);
  // Before the first sample of buffer 0, waiting for it on an open, empty
  // queue. false (and invalid) when no buffer comes or the iterator is unbound.
  bool SetToBegin();
  // On the last sample of the last buffer. An empty queue leaves the iterator
  // invalid at buffer 0 and answers true; unbound answers false.
  bool SetToLast();

  // Advance one sample and read it; false (and invalid) at the end of a
  // complete queue.
  bool GetNextData(short& value);
  bool GetNextData(int& value);
  // The sample at the position; false when invalid or before the first sample.
  bool GetData(short& value) const;
  bool GetData(int& value) const;

  int GetLocalIndex() const;  // -1 when invalid or before the first sample
  size_t GetDataSize() const { return Valid() ? m_pCurData->GetElementSize() : 0; }
  // (buffer index * samples in the current buffer + local index) / 22050 s;
  // -1.0 when invalid.
  double GetTimeStamp() const;

  CGuardedBufferVector* GetBufferVector() const { return m_pBufferVector; }
  size_t GetGlobalIndex() const { return m_nGlobalIndex; }
  CWaveBuffer* GetWaveBuffer() const { return m_pWaveBuffer; }

  bool Valid() const { return m_pCurData != nullptr; }
  void Invalidate();

  bool operator==(const CGuardedBufferVectorIterator& other) const;
  bool operator<(const CGuardedBufferVectorIterator& other) const;

 protected:
  bool AccessBuffer(CWaveBuffer* buffer);
  void SetCurDataPtr(CDataPointer::DataType_t type);
  void SetCurDataPtr(const CDataPointer* other);

 private:
  bool StepForward();
  void Clear();

  CGuardedBufferVector* m_pBufferVector = nullptr;
  size_t m_nGlobalIndex = 0;
  CWaveBuffer* m_pWaveBuffer = nullptr;
  const BYTE* m_pDataEnd = nullptr;
  CShortPointer m_ShortPointer;
  CDataPointer* m_pCurData = nullptr;  // null or &m_ShortPointer, never another's
};
