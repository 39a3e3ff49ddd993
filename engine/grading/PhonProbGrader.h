// Scores one aligned phoneme 0..100 from the phone classifier's posterior
// distribution. Symbols the classifier tends to under-rate carry a threshold
// below 1 that scales their posterior up before scoring.
#pragma once

#include "engine/core/LanguageType.h"

class PhonProbGrader {
 public:
  explicit PhonProbGrader(LanguageType language);

  // `distribution` holds one probability per symbol of the language's set, in
  // set order. A character outside the set is scored as the set's first symbol.
  int ComputePhonScore(char phoneme, const double* distribution) const;

  LanguageType GetLanguageType() const { return m_language; }
  int GetNumOfSymbols() const { return m_nNumOfSymbols; }

 private:
  LanguageType m_language;
  int m_nNumOfSymbols;  // 0 for a value that is no language
};

// The process-wide grader of a language; null for a value that is no language.
const PhonProbGrader* GetPhonProbGrader(LanguageType language);
