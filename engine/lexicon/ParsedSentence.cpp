/*
 * Appends words to a sentence up to its fixed limit, reporting refusal.
 */
#include "engine/lexicon/ParsedSentence.h"

bool ParsedSentence::AddWord(std::shared_ptr<const DictWord> word, bool owned) {
  if (GetNumOfWords() >= kMaxWords) return false;
  m_entries.push_back({std::move(word), owned});
  return true;
}
