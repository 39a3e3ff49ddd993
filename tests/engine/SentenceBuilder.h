// Parsed sentences written out in tests, without a dictionary:
//
//   MakeSentence({Word(L"READ", {Pron("rid"), Pron("rEd")}), Word(L"IT", {Pron("It")})})
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/lexicon/DictWord.h"
#include "engine/lexicon/ParsedSentence.h"

// A pronunciation; by default one syllable with mark 1.
inline DictPronunciation Pron(std::string phonemes, std::vector<int> starts = {0},
                              std::vector<int> marks = {}) {
  if (marks.empty()) marks.assign(starts.size(), 1);
  return DictPronunciation(std::move(phonemes), std::move(starts), std::move(marks));
}

inline std::shared_ptr<const DictWord> Word(std::wstring text,
                                            std::vector<DictPronunciation> pronunciations) {
  auto word = std::make_shared<DictWord>(std::move(text));
  for (auto& p : pronunciations) word->AddPronunciation(std::move(p));
  return word;
}

inline std::unique_ptr<ParsedSentence> MakeSentence(
    const std::vector<std::shared_ptr<const DictWord>>& words) {
  auto sentence = std::make_unique<ParsedSentence>();
  for (const auto& w : words) sentence->AddWord(w, false);
  return sentence;
}
