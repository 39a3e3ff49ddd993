/*
 * Keeps path entries in one vector, addressed by index so that growth leaves links valid, and
 * chains freed ones through their prev field.
 */
#include "engine/decoder/TokenPathArena.h"

#include <algorithm>

int TokenPathArena::Extend(int prev, int node, int sample) {
  int entry = m_nFree;
  if (entry != kNone) {
    // The link to the next free entry must be read before prev is overwritten.
    m_nFree = m_entries[entry].prev;
    m_entries[entry] = {prev, node, sample, 1};
  } else {
    entry = static_cast<int>(m_entries.size());
    m_entries.push_back({prev, node, sample, 1});
  }
  // The new entry's own reference; the caller's reference on prev is untouched.
  if (prev != kNone) AddRef(prev);
  m_nPeak = std::max(m_nPeak, ++m_nInUse);
  return entry;
}

void TokenPathArena::Release(int entry) {
  // Iterative: freeing the last reference to a long path walks back along it.
  while (entry != kNone && --m_entries[entry].refs == 0) {
    const int prev = m_entries[entry].prev;
    m_entries[entry].prev = m_nFree;
    m_nFree = entry;
    --m_nInUse;
    entry = prev;
  }
}

void TokenPathArena::ReleaseAll() {
  m_entries.clear();
  m_nFree = kNone;
  m_nInUse = 0;
}

void TokenPathArena::Clear() {
  ReleaseAll();
  m_nPeak = 0;
}
