// One sentence parsed by a SonexDictionary: its words in order, each with all
// its pronunciations. The aligner builds its network from the phoneme strings
// and reads texts and syllable tables for the alignment result.
//
// Words that come from a dictionary are shared with it; words made from a
// pronunciation written in the sentence itself (owned words) belong to the
// sentence alone. Every entry keeps what it points to alive, so reloading the
// dictionaries never invalidates a parsed sentence.
#pragma once

#include <memory>
#include <vector>

#include "engine/lexicon/DictWord.h"

class ParsedSentence {
 public:
  static constexpr int kMaxWords = 256;

  int GetNumOfWords() const { return static_cast<int>(m_entries.size()); }
  // Word i, 0 <= i < GetNumOfWords().
  const DictWord& GetWord(int i) const { return *m_entries[i].word; }
  // True for a word made for this sentence from a specified pronunciation.
  bool IsOwnedWord(int i) const { return m_entries[i].owned; }

  // Appends a word; false, with nothing added, when the sentence is full.
  bool AddWord(std::shared_ptr<const DictWord> word, bool owned);
  // Drops every word; the sentence is empty afterwards.
  void Release() { m_entries.clear(); }

 private:
  struct Entry {
    std::shared_ptr<const DictWord> word;
    bool owned;
  };
  std::vector<Entry> m_entries;
};
