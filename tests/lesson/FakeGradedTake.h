// A graded take filled from tables: the engine tests' FakeGradedAudio (its
// getters throw out of range) with the sounds-like symbols and probabilities
// of the live analysis beside it, and a tutor to grade it against.
#pragma once

#include <string>
#include <vector>

#include "app/lesson/GradedTake.h"
#include "app/lesson/PhonemePositions.h"
#include "tests/engine/FakeStudentAnalysis.h"

class FakeGradedTake : public FakeGradedAudio {
 public:
  std::string soundsLike;
  std::vector<double> soundsLikeProb;

  GradedTake Take() { return GradedTake{*this, *this, *this, soundsLike, soundsLikeProb}; }
};

using Words = std::vector<std::vector<std::string>>;

// Fills a take from its words (FillUtterance) and gives every phoneme,
// syllable, word and contour point a value of its own, so that a value written
// in the wrong place shows: sounds-like symbols equal to the phonemes with
// probabilities 0.50, 0.51, ...; scores, advice, pauses and stress marks
// cycling through their ranges; wave and contour points rising.
inline void FillGradedTake(FakeGradedTake& t, LanguageType language, const Words& words) {
  FillUtterance(t, language, words);
  const int phonemes = t.GetNumOfPhonemes();
  const int syllables = t.GetNumOfSyllables();
  const int numWords = t.GetNumOfWords();
  t.words.clear();
  for (int w = 0; w < numWords; ++w) t.words.push_back(L"word" + std::to_wstring(w));
  t.soundsLike = t.phonemes;
  t.soundsLikeProb.clear();
  for (int i = 0; i < phonemes; ++i) t.soundsLikeProb.push_back(0.5 + 0.01 * (i % 50));
  for (int i = 0; i < syllables; ++i) {
    t.syllableToneOrStress[i] = i % (language == Mandarin ? 5 : 3);
    t.syllableDuration[i] = 2000 + 10 * i;
    t.syllableIntensity[i] = 1000.0 + 3.0 * i;
    t.syllablePitch[i] = 100 + i % 40;
  }
  for (int k = 0; k < 100; ++k) t.waveY[k] = 300 * k;
  for (int k = 0; k < 128; ++k) {
    t.pitchContour[k] = k % 100 + 20;
    t.intensityContour[k] = (k * 7) % 200 + 10;
  }
  GradingResult& g = t;
  g.m_nTotalScore = 81;
  g.m_nPronunScore = 82;
  g.m_nPitchScore = 83;
  g.m_nTimingScore = 84;
  g.m_nIntensityScore = 85;
  g.m_nPhonemePronunScoreArry.clear();
  for (int i = 0; i < phonemes; ++i) g.m_nPhonemePronunScoreArry.push_back(30 + (i * 7) % 70);
  g.m_nSyllablePitchScoreArry.clear();
  g.m_nSyllableTimingScoreArry.clear();
  g.m_nSyllableIntensityScoreArry.clear();
  for (int i = 0; i < syllables; ++i) {
    g.m_nSyllablePitchScoreArry.push_back(20 + (i * 11) % 80);
    g.m_nSyllableTimingScoreArry.push_back(40 + (i * 3) % 60);
    g.m_nSyllableIntensityScoreArry.push_back(50 + (i * 5) % 50);
    g.m_cPitchAdvice[i] = "-HhLl"[i % 5];
    g.m_cTimingAdvice[i] = "-LlSs"[i % 5];
    g.m_cIntensityAdvice[i] = "-LlHh"[(i + 2) % 5];
    g.m_bUnnecessaryPause[i] = i % 3 == 1;
  }
  g.m_nWordIntensityScoreArry.clear();
  g.m_nWordScoreArry.clear();
  for (int w = 0; w < numWords; ++w) {
    g.m_nWordIntensityScoreArry.push_back(60 + w % 40);
    g.m_nWordScoreArry.push_back(70 + w % 30);
  }
}

// A tutor of the same words: phonemes of 1500 samples, its own wave and
// contours.
inline void FillTutor(FakeStudent& tutor, LanguageType language, const Words& words) {
  FillUtterance(tutor, language, words, 1500);
  for (int k = 0; k < 100; ++k) tutor.waveY[k] = 200 * k + 1;
  for (int k = 0; k < 128; ++k) {
    tutor.pitchContour[k] = 200 - k;
    tutor.intensityContour[k] = k + 5;
  }
}

// The display scores the pool fills: the truncated mean of the engine
// phoneme scores behind each display phoneme.
inline void FillDisplayScores(PhonemePositions& positions, const GradingResult& g) {
  positions.displayScores.clear();
  size_t first = 0;
  for (uint32_t count : positions.phonemesPerDisplay) {
    float sum = 0;
    for (size_t i = first; i < first + count; ++i)
      sum += g.GetPhonemePonunScore(static_cast<int>(i));
    positions.displayScores.push_back(static_cast<uint32_t>(sum / static_cast<float>(count)));
    first += count;
  }
}
