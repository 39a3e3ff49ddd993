// The paths of the decoder's live hypotheses, stored as back-pointers: an
// entry names the node entered, the sample at which it was entered and the
// entry before it. Hypotheses that share a history share its entries, so a
// step adds one entry instead of copying a whole path. Entries are counted
// and go back to a free list as soon as no hypothesis leads to them; the
// arena therefore holds only the live part of the search, and its storage is
// reused by the next alignment.
#pragma once

#include <vector>

class TokenPathArena {
 public:
  static constexpr int kNone = -1;

  // A new entry after prev (kNone for the first), holding one reference,
  // which its owner gives back with Release.
  int Extend(int prev, int node, int sample);
  void AddRef(int entry) { m_entries[entry].refs++; }
  // Drops one reference; entries no longer referenced are freed, with the
  // references they held on the entries before them.
  void Release(int entry);
  // Frees every entry (the storage is kept); Clear also starts a new peak.
  void ReleaseAll();
  void Clear();

  int GetNode(int entry) const { return m_entries[entry].node; }
  int GetSample(int entry) const { return m_entries[entry].sample; }
  int GetPrevious(int entry) const { return m_entries[entry].prev; }
  // The most entries that were in use at once since Clear.
  int GetPeakInUse() const { return m_nPeak; }

 private:
  struct Entry {
    int prev;  // the entry before, or the next free entry
    int node;
    int sample;
    int refs;
  };
  std::vector<Entry> m_entries;
  int m_nFree = kNone;
  int m_nInUse = 0;
  int m_nPeak = 0;
};
