/*
 * Maps a phoneme's posterior to 0..100 on a logarithmic scale, after raising it for symbols whose
 * threshold lies below 1. The thresholds of the three languages sit in one table, and a language
 * selects its section by offset. One constant grader per language is shared by all callers.
 */
#include "engine/grading/PhonProbGrader.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"

namespace {

// One threshold per non-pause symbol in phoneme-set order: English 36, then
// Mandarin 32, then Japanese 25. Only values below 1 change a score.
constexpr double kThresholds[] = {
    // English
    1.441442837, 3.3567579, 1.740521152, 1.054765259, 1.666678817, 0.501318646, 0.836070563,
    1.019631144, 0.611846122, 2.665809441, 0.760677202, 0.71077462, 0.624928691, 2.678487394,
    1.295578937, 1.19779685, 0.463824273, 0.97289805, 2.256203649, 0.404210918, 1.474891055,
    0.721159752, 0.525663014, 0.322411144, 0.645496647, 1.765067828, 1.02664448, 0.254031119,
    0.01422898, 0.987666517, 0.651026393, 0.66909922, 0.204937768, 0.158744161, 0.600314579,
    0.718394879,
    // Mandarin
    3.527908933, 2.187787772, 2.589778985, 0.647686541, 1.497480942, 0.10451965, 4.256129121,
    4.287497912, 0.702009678, 0.24901597, 0.606130147, 0.552451795, 0.1728991, 0.392964223,
    0.16990085, 1.198365177, 0.304241806, 2.517820978, 0.79482648, 0.521469875, 0.248081032,
    1.106676749, 0.595813587, 0.394060358, 0.617413885, 0.536267691, 0.449286194, 0.761587812,
    0.19053397, 0.466695389, 0.169191586, 0.183505813,
    // Japanese
    4.146558508, 1.72386343, 2.689478782, 2.944064411, 1.560960107, 0.195169199, 0.060596888,
    0.842454144, 0.910920758, 0.184938556, 0.383255645, 0.573703009, 1.924147951, 0.021641746,
    0.145589927, 0.042890005, 1.445668624, 0.795235789, 0.954597736, 0.552848235, 0.284884073,
    0.074762395, 1.30716145, 1.892275561, 0.342333071};
// A dropped or extra number would shift the sections after it; this catches a wrong total, but not
// an entry moved from one language to another.
static_assert(std::size(kThresholds) == 36 + 32 + 25);

// The offsets skip the sections of the preceding languages and must follow any change in their
// sizes.
const double* ThresholdsOf(LanguageType language) {
  switch (language) {
    case English: return kThresholds;
    case Mandarin: return kThresholds + 36;
    case Japanese: return kThresholds + 36 + 32;
  }
  return nullptr;
}

}  // namespace

PhonProbGrader::PhonProbGrader(LanguageType language)
    : m_language(language), m_nNumOfSymbols(0) {
  if (const CPhonemeSet* set = GetPhonemeSet(language))
    m_nNumOfSymbols = set->GetSize();
  else
    pemu::DiagError() << "Unkonwn Language Type in PhonProbGrader::PhonProbGrader()\n";
}

int PhonProbGrader::ComputePhonScore(char phoneme, const double* distribution) const {
  const CPhonemeSet* set = GetPhonemeSet(m_language);
  if (!set) return 0;
  const int k = std::max(set->GetPhonIndex(phoneme), 0);

  double p = distribution[k];
  // Pause is the last symbol of the set and has no threshold; looking one up would read the next
  // language's first entry, or run past the table for Japanese.
  const bool isPause = k == m_nNumOfSymbols - 1;
  if (!isPause) {
    const double t = ThresholdsOf(m_language)[k];
    // t * t, not pow: a posterior of exactly t squared must score 100.
    if (t < 1) p = p / (t * t);
  }
  // Scaling can lift the value above 1, so the score is capped here.
  if (p >= 1) return 100;
  const double score = 100 + 25 * std::log10(p);
  // Tested before the cast because p = 0 gives minus infinity, which has no int value. The cast
  // drops the fraction, so 82.5 becomes 82.
  return score > 0 ? static_cast<int>(score) : 0;  // also 0 for p = 0 and NaN
}

// The first call builds all three graders, whichever language it asks for; they last until the
// process exits, and callers must not delete them.
const PhonProbGrader* GetPhonProbGrader(LanguageType language) {
  static const PhonProbGrader english(English);
  static const PhonProbGrader mandarin(Mandarin);
  static const PhonProbGrader japanese(Japanese);
  switch (language) {
    case English: return &english;
    case Mandarin: return &mandarin;
    case Japanese: return &japanese;
  }
  return nullptr;
}
