// An AlignedAudio filled from tables, for tests of code that reads utterances
// only through the interface (finders, the align-info writer, grading).
#pragma once

#include <string>
#include <vector>

#include "engine/core/AlignedAudio.h"

// Serves an utterance from public tables that a test fills directly, so code reading through
// AlignedAudio runs without audio or alignment. Counts come from container sizes: phonemes from
// the symbol string, words from wordStart, and syllables from syllableStart unless a count is set.
// Indexed getters use at(), so an index beyond its table throws std::out_of_range. Nothing checks
// that the tables agree in length; whoever fills them must keep them parallel.
class FakeAlignedAudio : public AlignedAudio {
 public:
  LanguageType language = English;
  std::string phonemes;
  std::wstring sentence;
  int numSamples = 0;
  std::vector<int> phonemeStart, phonemeEnd;  // samples
  std::vector<int> syllableStart, wordStart;  // phoneme indexes
  std::vector<int> syllablePitch, syllableToneOrStress, syllableDuration;
  std::vector<double> syllableIntensity;
  std::vector<std::vector<double>> toneProb;  // [syllable][tone]
  int pitchSegments = 0;
  std::vector<int> waveY = std::vector<int>(100, 0);
  std::vector<int> pitchContour = std::vector<int>(128, 0);
  std::vector<int> intensityContour = std::vector<int>(128, 0);
  // Starts empty, so GetWordPitch throws until a test adds one entry per word.
  std::vector<int> wordPitch;
  int numSyllables = -1;  // -1: the size of syllableStart, or of the largest table

  // Changes only the reported count, not the tables: with four syllable starts, 2 hides the last
  // two, and a negative n restores 4.
  void SetSyllableCount(int n) { numSyllables = n; }

  LanguageType GetLanguageType() override { return language; }
  // Points into the string itself, so changing phonemes can invalidate the pointer.
  char* GetPhonemes() override { return phonemes.data(); }
  std::wstring GetMatchedSentence() override { return sentence; }
  int GetNumOfSamples() override { return numSamples; }
  int GetNumOfPhonemes() override { return static_cast<int>(phonemes.size()); }
  int GetNumOfSyllables() override {
    if (numSyllables >= 0) return numSyllables;
    return static_cast<int>(syllableStart.size());
  }
  int GetNumOfWords() override { return static_cast<int>(wordStart.size()); }
  int GetPhonemeStartSampleNum(int i) override { return phonemeStart.at(i); }
  int GetPhonemeEndSampleNum(int i) override { return phonemeEnd.at(i); }
  int GetUttStartSampleNum() override { return phonemeStart.at(0); }
  // With no phonemes, size() - 1 wraps to the largest size_t and at() throws.
  int GetUttEndSampleNum() override { return phonemeEnd.at(phonemeEnd.size() - 1); }
  int GetSyllableStartPosition(int i) override { return syllableStart.at(i); }
  int GetWordStartPosition(int i) override { return wordStart.at(i); }
  int GetSyllablePitch(int i) override { return syllablePitch.at(i); }
  double GetSylToneProb(int i, int tone) override { return toneProb.at(i).at(tone); }
  int GetSyllableToneOrStress(int i) override { return syllableToneOrStress.at(i); }
  int GetSyllableDuration(int i) override { return syllableDuration.at(i); }
  double GetSyllableIntensity(int i) override { return syllableIntensity.at(i); }
  int GetUttNumOfPitchSegments() override { return pitchSegments; }
  int GetWaveY(int k) override { return waveY.at(k); }
  int GetPitchContour(int k) override { return pitchContour.at(k); }
  int GetIntensityContour(int k) override { return intensityContour.at(k); }
  int GetWordPitch(int i) override { return wordPitch.at(i); }
};
