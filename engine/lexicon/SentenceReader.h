// Tokenising and parsing of candidate sentences against one loaded
// dictionary content, which the reader keeps alive while it works. The
// dictionary's sentence operations (SonexDictionary::ParseSentence and its
// parts) each run on a reader of the content of the moment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/lexicon/DictWord.h"
#include "engine/lexicon/ParsedSentence.h"
#include "engine/lexicon/SonexDictionary.h"

class SentenceReader {
 public:
  using Content = SonexDictionary::Content;

  explicit SentenceReader(std::shared_ptr<const Content> content) : m_content(std::move(content)) {}

  // The operations of the same names in SonexDictionary, on this content.
  int NextValid(std::wstring_view text, int position) const;
  std::wstring NextToken(std::wstring_view text, int& position, bool& isNumber) const;
  std::shared_ptr<const DictWord> Lookup(std::wstring_view text) const;
  std::unique_ptr<DictWord> SpecifiedWord(std::wstring_view token) const;
  int Digits(std::wstring_view token, ParsedSentence& result) const;
  int Number(std::wstring_view token, ParsedSentence& result) const;
  int Parse(std::wstring_view sentence, ParsedSentence& result) const;

 private:
  // Adds a known word; 0, or kParseTooManyWords when the sentence is full.
  int AddKnown(const std::shared_ptr<const DictWord>& word, ParsedSentence& result) const {
    return !word || result.AddWord(word, false) ? 0 : SonexDictionary::kParseTooManyWords;
  }

  std::shared_ptr<const Content> m_content;
};
