// A thread-safe queue of owned pointers that readers may follow while a
// producer appends to it. A reader asking for an index beyond the end waits
// until the element arrives or the queue is marked complete.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

template <class T>
class CGuardedPtrVector {
 public:
  explicit CGuardedPtrVector(size_t reserve = 1024) { m_Buffers.reserve(reserve); }
  virtual ~CGuardedPtrVector() {
    SetNoMoreBufferToAdd(true);
    RemoveAllBuffers();
  }
  CGuardedPtrVector(const CGuardedPtrVector&) = delete;
  CGuardedPtrVector& operator=(const CGuardedPtrVector&) = delete;

  // Appends p, which the queue then owns, and wakes every waiting reader.
  void AddTail(T* p) {
    {
      std::lock_guard lock(m_Mutex);
      m_Buffers.push_back(p);
    }
    m_NewBufferEvent.notify_all();
  }

  // The element at index. Beyond the end of an open queue it waits for the
  // next append or for the queue to be completed (at most one completion: a
  // reader learns of every Stop even when a new take reopens the queue at
  // once), then answers again: null when there is still none. A recycled slot
  // also answers null.
  T* GetAt(size_t index) {
    std::unique_lock lock(m_Mutex);
    if (index >= m_Buffers.size() && !m_bNoMoreBufferToAdd) {
      const uint64_t completions = m_nCompletions;
      ++m_nWaiting;
      m_NewBufferEvent.wait(lock, [&] {
        return index < m_Buffers.size() || m_bNoMoreBufferToAdd || completions != m_nCompletions;
      });
      --m_nWaiting;
    }
    return index < m_Buffers.size() ? m_Buffers[index] : nullptr;
  }
  T* operator[](size_t index) { return GetAt(index); }

  size_t GetNumBuffers() const {
    std::lock_guard lock(m_Mutex);
    return m_Buffers.size();
  }
  size_t GetBeginIndex() const { return 0; }
  // Readers waiting in GetAt() right now; lets tests start a race only once
  // every reader is parked.
  size_t WaitingReaders() const {
    std::lock_guard lock(m_Mutex);
    return m_nWaiting;
  }

  bool NoMoreBufferToAdd() const {
    std::lock_guard lock(m_Mutex);
    return m_bNoMoreBufferToAdd;
  }
  // true: nothing will be appended any more; waiting readers wake and find
  // the end. false: a new take reopens the queue.
  void SetNoMoreBufferToAdd(bool value) {
    {
      std::lock_guard lock(m_Mutex);
      m_bNoMoreBufferToAdd = value;
      if (value) ++m_nCompletions;
    }
    m_NewBufferEvent.notify_all();
  }

  // Deletes every element, only on a complete queue (no reader can be waiting
  // for one); the vector keeps its storage.
  bool RemoveAllBuffers() {
    std::lock_guard lock(m_Mutex);
    if (!m_bNoMoreBufferToAdd) return false;
    for (T* p : m_Buffers) delete p;
    m_Buffers.clear();
    return true;
  }

 protected:
  std::vector<T*> m_Buffers;  // oldest first; owned; a recycled slot holds null
  mutable std::mutex m_Mutex;
  std::condition_variable m_NewBufferEvent;
  bool m_bNoMoreBufferToAdd = false;
  uint64_t m_nCompletions = 0;  // times the queue was marked complete
  size_t m_nWaiting = 0;        // readers blocked in GetAt()
};
