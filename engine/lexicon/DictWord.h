// A word of a pronunciation dictionary and the ways to say it.
//
// Pronunciations are strings of phoneme symbols of the dictionary's language
// (one character per phoneme, see PhonemeSet.h) cut into syllables. Every
// pronunciation that reaches a DictWord has been checked: 1 to 64 syllables,
// syllable starts strictly increasing from 0 and below the phoneme count, and
// only symbols of the language's phoneme set.
#pragma once

#include <string>
#include <utility>
#include <vector>

class DictPronunciation {
 public:
  DictPronunciation() = default;
  DictPronunciation(std::string phonemes, std::vector<int> syllableStarts,
                    std::vector<int> syllableMarks)
      : m_strPhonemes(std::move(phonemes)),
        m_syllableStarts(std::move(syllableStarts)),
        m_syllableMarks(std::move(syllableMarks)) {}

  // The phoneme string, one symbol per phoneme.
  const std::string& GetPhonemes() const { return m_strPhonemes; }
  int GetNumOfPhonemes() const { return static_cast<int>(m_strPhonemes.size()); }

  int GetNumOfSyllables() const { return static_cast<int>(m_syllableStarts.size()); }
  // Index in the phoneme string of syllable i's first phoneme.
  int GetSyllableStart(int i) const { return m_syllableStarts[i]; }
  // Syllable i's digit: the tone for Mandarin, the stress for English, 1 for
  // Japanese.
  int GetSyllableMark(int i) const { return m_syllableMarks[i]; }
  const std::vector<int>& GetSyllableStarts() const { return m_syllableStarts; }
  const std::vector<int>& GetSyllableMarks() const { return m_syllableMarks; }

 private:
  std::string m_strPhonemes;
  std::vector<int> m_syllableStarts;
  std::vector<int> m_syllableMarks;
};

class DictWord {
 public:
  explicit DictWord(std::wstring text) : m_strText(std::move(text)) {}

  // The text as the dictionary holds it (upper case), or as a specified
  // pronunciation gave it.
  const std::wstring& GetText() const { return m_strText; }
  int GetNumOfPronunciations() const { return static_cast<int>(m_pronunciations.size()); }
  // Pronunciation k, 0 <= k < GetNumOfPronunciations(), in file order.
  const DictPronunciation& GetPronunciation(int k) const { return m_pronunciations[k]; }

  void AddPronunciation(DictPronunciation pronunciation) {
    m_pronunciations.push_back(std::move(pronunciation));
  }

 private:
  std::wstring m_strText;
  std::vector<DictPronunciation> m_pronunciations;
};
