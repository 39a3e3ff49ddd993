// The outcome of one alignment: the recording's features and frame x
// phone-state probabilities, the winning hypothesis, the aligned phonemes with
// their sample ranges, the syllables and words of the matched sentence, and
// goodness values per phoneme, per gap and for the whole path.
//
// A result is self-contained: it copies the words, syllables and path it
// needs, so it stays valid when the aligner that produced it is destroyed.
//
// Frame f covers samples 220 f .. 220 f + 550; a sample position s lies in
// frame s / 220. Phoneme i occupies [start(i), end(i)); pauses belong to no
// phoneme. Gap 0 lies before phoneme 0, gap i between phonemes i - 1 and i,
// and gap P after the last of P phonemes.
#pragma once

#include <string>
#include <vector>

#include "engine/decoder/VToken.h"

class CPhonemeSet;
class ParsedSentence;

class AlignResult {
 public:
  static constexpr int kFrameStep = 220;
  static constexpr int kNumFeatures = 39;
  // Capacities; an alignment that needs more fails instead of writing past
  // them. The phoneme string's 512 characters hold the terminating NUL.
  static constexpr int kMaxPhonemes = 511;
  static constexpr int kMaxSyllables = 512;
  static constexpr int kMaxWords = 256;

  // Sizes the frame arrays (all zero) for numFrames frames of numPhoneStates
  // probabilities.
  void Allocate(int numFrames, int numPhoneStates);

  // Frames and their matrices; the pointers are null while there are none.
  int GetNumFrames() const { return m_nFrames; }
  int GetNumPhoneStates() const { return m_nPhoneStates; }
  float* GetFeatures() { return Data(m_features); }  // numFrames x 39
  const float* GetFeatures() const { return Data(m_features); }
  double* GetFrameStateProbs() { return Data(m_frameStateProbs); }  // numFrames x phone states
  const double* GetFrameStateProbs() const { return Data(m_frameStateProbs); }
  double* GetFrameStateProbs(int frame) { return Data(m_frameStateProbs) + RowOffset(frame); }
  const double* GetFrameStateProbs(int frame) const {
    return Data(m_frameStateProbs) + RowOffset(frame);
  }
  // Phone-state index of the path node covering each frame.
  int* GetAlignedStates() { return Data(m_alignedStates); }
  const int* GetAlignedStates() const { return Data(m_alignedStates); }
  // Probability of the aligned phoneme in each frame (the sum over its three
  // states); 0 in frames after the last one the path covers.
  const double* GetFrameProbabilities() const { return Data(m_frameProbs); }

  // The matched candidate, -1 until one is matched.
  int GetMatchedSentenceIndex() const { return m_nMatched; }
  // The matched candidate's text, as the analysis object sets it.
  const std::wstring& GetMatchedSentence() const { return m_strMatchedSentence; }
  void SetMatchedSentence(std::wstring text) { m_strMatchedSentence = std::move(text); }
  // The winning hypothesis with its path; null without a winner.
  const VToken* GetWinnerToken() const { return m_bHasWinner ? &m_winner : nullptr; }

  char* GetPhonemes() { return m_strPhonemes.data(); }  // NUL-terminated
  const std::string& GetPhonemeString() const { return m_strPhonemes; }
  int GetNumOfPhonemes() const { return static_cast<int>(m_strPhonemes.size()); }
  int GetPhonemeStart(int i) const { return m_phonemeStart[i]; }
  int GetPhonemeEnd(int i) const { return m_phonemeEnd[i]; }
  int GetNumOfSyllables() const { return static_cast<int>(m_syllableStart.size()); }
  int GetSyllableStart(int i) const { return m_syllableStart[i]; }  // phoneme index
  int GetSyllableToneOrStress(int i) const { return m_syllableToneOrStress[i]; }
  int GetNumOfWords() const { return static_cast<int>(m_words.size()); }
  const std::wstring& GetWord(int i) const { return m_words[i]; }
  int GetWordStart(int i) const { return m_wordStart[i]; }  // phoneme index

  // Geometric mean of the frame probabilities over phoneme i, and over gap i.
  double GetPhonemeGoodness(int i) const { return m_phonemeGoodness[i]; }
  double GetGapGoodness(int i) const { return m_gapGoodness[i]; }
  // Mean natural log of the frame probabilities from the first phoneme's
  // start to the last phoneme's end.
  double GetMeanLogProb() const { return m_dMeanLogProb; }

  // Takes the winner of an alignment against candidate `matched` (whose
  // parsed words the path went through) and fills everything above from it.
  // 0, or -3 (reported; no phonemes, no winner, matched -1) when the path
  // holds more phonemes, syllables or words than the result can take.
  int SetWinner(VToken winner, int matched, const ParsedSentence& sentence, const CPhonemeSet& set);

 private:
  template <typename T>
  static T* Data(std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
  }
  template <typename T>
  static const T* Data(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
  }
  size_t RowOffset(int frame) const { return static_cast<size_t>(frame) * m_nPhoneStates; }

  bool FillFromPath(const ParsedSentence& sentence);
  void ComputeFrameProbabilities(const CPhonemeSet& set);
  void ComputeGoodness();
  double GeometricMean(int firstFrame, int endFrame) const;
  void ClearAlignment();

  int m_nFrames = 0;
  int m_nPhoneStates = 0;
  std::vector<float> m_features;
  std::vector<double> m_frameStateProbs;
  std::vector<int> m_alignedStates;
  std::vector<double> m_frameProbs;

  int m_nMatched = -1;
  std::wstring m_strMatchedSentence;
  bool m_bHasWinner = false;
  VToken m_winner;

  std::string m_strPhonemes;
  std::vector<int> m_phonemeStart, m_phonemeEnd;
  std::vector<int> m_syllableStart, m_syllableToneOrStress;
  std::vector<std::wstring> m_words;
  std::vector<int> m_wordStart;

  std::vector<double> m_phonemeGoodness;
  std::vector<double> m_gapGoodness;
  double m_dMeanLogProb = 0.0;
};
