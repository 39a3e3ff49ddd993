// A language's alphabet of speech sounds. Each phoneme is one character; the
// pause '-' is the last symbol of every set. The symbol order numbers the
// classifiers' outputs, and phone state s (0 entry, 1 middle, 2 exit) of symbol
// i has the index 3 * i + s.
#pragma once

#include <string>

class CPhonemeSet {
 public:
  virtual ~CPhonemeSet() = default;
  virtual int GetSize() const = 0;
  virtual bool IsVowel(char c) const = 0;
  virtual bool IsConsonant(char c) const = 0;

  // Index of c in the symbol list, -1 when c is not a symbol.
  int GetPhonIndex(char c) const;
  // 3 * index + state, -1 when c is not a symbol. A state above 2 is reported
  // and treated as 2.
  int GetPhonStateIndex(char c, int state) const;

  const char* GetSymbols() const { return m_pSymbols; }
  char GetSymbol(int i) const { return m_pSymbols[i]; }
  const char* GetMapping() const { return m_pMapping; }
  int GetSetId() const { return m_nSetId; }
  int GetNumOfPhoneStates() const { return 3 * GetSize(); }
  bool Contains(char c) const { return GetPhonIndex(c) >= 0; }

 protected:
  CPhonemeSet(const char* symbols, const char* mapping, int setId)
      : m_pSymbols(symbols), m_pMapping(mapping), m_nSetId(setId) {}

 private:
  const char* m_pSymbols;
  const char* m_pMapping;  // kept with the set; nothing consults it
  int m_nSetId;
};

// The common shape of the three sets: owned vowel and consonant lists.
class CListedPhonemeSet : public CPhonemeSet {
 public:
  int GetSize() const override { return m_nSize; }
  bool IsVowel(char c) const override;
  bool IsConsonant(char c) const override;

 protected:
  CListedPhonemeSet(const char* symbols, const char* mapping, int setId, const char* vowels,
                    const char* consonants);

 private:
  std::string m_strVowels;
  std::string m_strConsonants;
  int m_nSize;
};

class CPhonemeSetQEP5 : public CListedPhonemeSet {  // English
 public:
  static constexpr int kSetId = 11;
  CPhonemeSetQEP5();
};

class CPhonemeSetQCP : public CListedPhonemeSet {  // Mandarin
 public:
  static constexpr int kSetId = 7;
  CPhonemeSetQCP();
};

class CPhonemeSetQJP : public CListedPhonemeSet {  // Japanese
 public:
  static constexpr int kSetId = 10;
  CPhonemeSetQJP();
};

#include "engine/core/LanguageType.h"

// The process-wide set of a language; null for a value that is no language.
const CPhonemeSet* GetPhonemeSet(LanguageType language);
