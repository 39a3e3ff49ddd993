/*
 * Answers which sounds belong to a language and how they are numbered. The lookups search the
 * symbol string, whose order fixes the indexes, while the vowel and consonant tests search
 * separate lists. GetPhonemeSet hands out one shared, constant set per language.
 */
#include "engine/lexicon/PhonemeSet.h"

#include <cstring>

#include "platform/base/Diagnostics.h"

int CPhonemeSet::GetPhonIndex(char c) const {
  // strchr would find the terminating zero and return the symbol count as an index.
  if (c == '\0') return -1;
  const char* hit = std::strchr(m_pSymbols, c);
  return hit ? static_cast<int>(hit - m_pSymbols) : -1;
}

int CPhonemeSet::GetPhonStateIndex(char c, int state) const {
  if (state > 2) {
    pemu::DiagError() << "Error: incorrect state in CPhonemeSet, cPhon =[" << c << "], nState=["
                      << state << "]\n";
    state = 2;
  }
  const int index = GetPhonIndex(c);
  // English 'E' has index 2, so its middle state 1 gives 3 * 2 + 1 = 7.
  return index < 0 ? -1 : 3 * index + state;
}

CListedPhonemeSet::CListedPhonemeSet(const char* symbols, const char* mapping, int setId,
                                     const char* vowels, const char* consonants)
    : CPhonemeSet(symbols, mapping, setId),
      m_strVowels(vowels),
      m_strConsonants(consonants),
      m_nSize(static_cast<int>(std::strlen(symbols))) {}

bool CListedPhonemeSet::IsVowel(char c) const {
  // The pause '-' is in neither list of any set here, so it is neither vowel nor consonant.
  return c != '\0' && m_strVowels.find(c) != std::string::npos;
}

bool CListedPhonemeSet::IsConsonant(char c) const {
  return c != '\0' && m_strConsonants.find(c) != std::string::npos;
}

CPhonemeSetQEP5::CPhonemeSetQEP5()
    : CListedPhonemeSet("iIE{AOuUV@3pbtdkgmnNlfvTDszSZrchCJjw-",
                        "sEEAAOuwOuubbtlddbddlffldssssuuhtdsw-", kSetId, "iIE{AOuUV@3",
                        "pbtdkgmnNlfvTDszSZrchCJjw") {}

CPhonemeSetQCP::CPhonemeSetQCP()
    : CListedPhonemeSet("ao@EMRiuU()bpmfdtnlgkhjqxZCSrzcs-", "ao@Ea@iuu--bbbfdddlddddddZZZZiii-",
                        kSetId, "ao@EMRiuU()", "bpmfdtnlgkhjqxZCSrzcs") {}

CPhonemeSetQJP::CPhonemeSetQJP()
    : CListedPhonemeSet("aeioubpdtXYgkfhcsCrjZzmnw-", "aeioubbdtttddhhhssusssbdu-", kSetId,
                        "aeiou", "bpdtXYgkfhcsCrjZzmnw") {}

const CPhonemeSet* GetPhonemeSet(LanguageType language) {
  // Built on the first call and kept until the process ends, so callers may hold the pointers but
  // must not delete them.
  static const CPhonemeSetQEP5 english;
  static const CPhonemeSetQCP mandarin;
  static const CPhonemeSetQJP japanese;
  switch (language) {
    case English: return &english;
    case Mandarin: return &mandarin;
    case Japanese: return &japanese;
  }
  return nullptr;
}
