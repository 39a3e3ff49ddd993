/*
 * Returns the heap storage of the score and percent vectors, leaving the fixed-size advice and
 * contrast arrays untouched.
 */
#include "engine/grading/GradingResult.h"

void GradingResult::ReleaseMemory() {
  for (std::vector<int>* array :
       {&m_nPhonemePronunScoreArry, &m_nSyllablePronunScoreArry, &m_nSyllablePitchScoreArry,
        &m_nSyllableTimingScoreArry, &m_nSyllableIntensityScoreArry,
        &m_nSyllableTimingPercentArry, &m_nSyllableIntensityPercentArry,
        &m_nWordPronunScoreArry, &m_nWordPitchScoreArry, &m_nWordTimingScoreArry,
        &m_nWordIntensityScoreArry, &m_nWordScoreArry}) {
    // Swapping with an empty temporary also drops the capacity, which clear() would keep.
    std::vector<int>().swap(*array);
  }
}
