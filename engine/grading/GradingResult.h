// The results of grading one student utterance: scores 0..100 for the whole
// utterance and per word, syllable and phoneme, three advice characters per
// syllable and a few diagnostic values. A graded utterance holds one of these
// beside its analysis; UtteranceGrader fills it.
//
// Advice per syllable, NUL after the last syllable: pitch '-' none, 'H'/'h'
// higher than the tutor, 'L'/'l' lower, or for Mandarin the digit of the
// student's most probable tone; timing '-', 'L'/'l' too long, 'S'/'s' too
// short; intensity '-', 'H'/'h' louder, 'L'/'l' softer. Capitals are the
// stronger remarks.
#pragma once

#include <vector>

// Capacities of a graded utterance.
inline constexpr int kMaxGradedPhonemes = 512;
inline constexpr int kMaxGradedSyllables = 511;  // the advice strings end in a NUL
inline constexpr int kMaxGradedWords = 256;

class GradingResult {
 public:
  GradingResult() = default;

  int GetTotalScore() const { return m_nTotalScore; }
  int GetPronunScore() const { return m_nPronunScore; }
  int GetPitchScore() const { return m_nPitchScore; }
  int GetTimingScore() const { return m_nTimingScore; }
  int GetIntensityScore() const { return m_nIntensityScore; }

  // Indexes are not checked: they must lie below the count the array follows.
  int GetPhonemePonunScore(int i) const { return m_nPhonemePronunScoreArry[i]; }
  int GetSyllablePronunScore(int i) const { return m_nSyllablePronunScoreArry[i]; }
  int GetSyllablePitchScore(int i) const { return m_nSyllablePitchScoreArry[i]; }
  int GetSyllableTimingScore(int i) const { return m_nSyllableTimingScoreArry[i]; }
  int GetSyllableIntensityScore(int i) const { return m_nSyllableIntensityScoreArry[i]; }
  char GetSyllablePitchAdvice(int i) const { return m_cPitchAdvice[i]; }
  char GetSyllableTimingAdvice(int i) const { return m_cTimingAdvice[i]; }
  char GetSyllableIntensityAdvice(int i) const { return m_cIntensityAdvice[i]; }
  bool GetSyllableUnnecessaryPause(int i) const { return m_bUnnecessaryPause[i]; }
  // Callers rely on these two answering 100 for every index.
  int GetSyllableTimingPercent(int) const { return 100; }
  int GetWordIntensityPercent(int) const { return 100; }
  int GetWordPronunScore(int i) const { return m_nWordPronunScoreArry[i]; }
  int GetWordPitchScore(int i) const { return m_nWordPitchScoreArry[i]; }
  int GetWordTimingScore(int i) const { return m_nWordTimingScoreArry[i]; }
  int GetWordIntensityScore(int i) const { return m_nWordIntensityScoreArry[i]; }
  int GetWordScore(int i) const { return m_nWordScoreArry[i]; }
  double GetWordPitchConstrast(int i) const { return m_dWordPitchContrast[i]; }
  double GetWordTimingConstrast(int i) const { return m_dWordTimingContrast[i]; }
  double GetWordIntensityConstrast(int i) const { return m_dWordIntensityContrast[i]; }
  int GetCorrectTone(int i) const { return m_nCorrectTone[i]; }
  int GetStudentTone(int i) const { return m_nStudentTone[i]; }

  // Frees the per-phoneme, per-syllable and per-word arrays; the graded flag
  // and the scores stay.
  void ReleaseMemory();

  bool m_bGraded = false;
  int m_nTotalScore = 0;
  int m_nPronunScore = 0;
  int m_nPitchScore = 0;  // Mandarin: tone
  int m_nTimingScore = 0;
  int m_nIntensityScore = 0;

  // One entry per aligned phoneme, syllable or word; empty when absent.
  std::vector<int> m_nPhonemePronunScoreArry;
  std::vector<int> m_nSyllablePronunScoreArry;
  std::vector<int> m_nSyllablePitchScoreArry;
  std::vector<int> m_nSyllableTimingScoreArry;
  std::vector<int> m_nSyllableIntensityScoreArry;
  // Student syllable duration and intensity in percent of the tutor's, both
  // normalised by the utterance ratio.
  std::vector<int> m_nSyllableTimingPercentArry;
  bool m_bUnnecessaryPause[512] = {};
  std::vector<int> m_nSyllableIntensityPercentArry;
  char m_cPitchAdvice[512] = {};
  char m_cTimingAdvice[512] = {};
  char m_cIntensityAdvice[512] = {};
  double m_dWordPitchContrast[256] = {};
  double m_dWordTimingContrast[256] = {};
  double m_dWordIntensityContrast[256] = {};
  std::vector<int> m_nWordPronunScoreArry;
  std::vector<int> m_nWordPitchScoreArry;
  std::vector<int> m_nWordTimingScoreArry;
  std::vector<int> m_nWordIntensityScoreArry;
  std::vector<int> m_nWordScoreArry;

  double m_dProbOfGoodUtt = 0;  // alignment-goodness penalty applied to all scores
  // Relative positions of the student's phonemes against the tutor's at a
  // quarter, half and three quarters of the utterance, and their verdict 0..1.
  double m_dTimingRatio25 = 0;
  double m_dTimingRatio50 = 0;
  double m_dTimingRatio75 = 0;
  double m_dProbOfGoodTiming = 0;
  double m_dPitchSegmentRatio = 0;  // student pitch segments / tutor's
  int m_nCorrectTone[512] = {};     // no grading fills these two
  int m_nStudentTone[512] = {};
};
