// The live analysis of one recording. The caller names up to eight sentences
// the speaker may have said; Align high-pass filters the recording in place
// and aligns it to the best of them, and the object then answers the
// AlignedAudio interface from its alignment result.
//
//   AnalyzedAudio tutor(English);
//   tutor.AddPossibleSentence(L"Nice to meet you.");
//   int matched = tutor.Align(numSamples, samples);  // < 0: failed
//
// The engine's process-wide resources (dictionaries, models) are loaded
// through the static operations before the first analysis. Every operation
// that parses, aligns or loads holds the engine lock (EngineLock.h); an object
// itself is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "AlignResult.h"
#include "AlignedAudio.h"
#include "LanguageType.h"

class CPhonemeSet;
class SonexDictionary;
class ViterbiAligner;

class AnalyzedAudio : public AlignedAudio {
 public:
  static constexpr int kMaxPossibleSentences = 8;

  // ---- Engine resources ---------------------------------------------------

  // Loads "QEN-UTF8Order.txt", "QCN-UTF8Order.txt" and "QJP-UTF8Order.txt"
  // from folder (ending in a path separator) into the engine's dictionaries.
  static void LoadResourceInFolderPath(const std::string& folder);
  // Loads a model file into the classifier of its ModelFileType: the model
  // version, or -1.
  static int LoadModelFile(const std::string& path, int modelFileType);

  // Noise suppression in place, in blocks of 160 samples (a shorter rest is
  // left as it is); policy 0 (mild) to 3 (aggressive). 1, or -1 for no
  // samples, a policy out of range or a suppressor that cannot start.
  static int NoiseReduction(int16_t* samples, int numSamples, int policy);

  // ---- Object and candidates ----------------------------------------------

  explicit AnalyzedAudio(LanguageType language);
  ~AnalyzedAudio() override;
  AnalyzedAudio(const AnalyzedAudio&) = delete;
  AnalyzedAudio& operator=(const AnalyzedAudio&) = delete;

  // Parses the sentence with the language's dictionary and adds it as the
  // next candidate: the new number of candidates (1 to 8), -1 when eight are
  // held already, or the parser's negative code minus 100.
  int AddPossibleSentence(std::wstring sentence);
  int GetNumOfPossibleSentences() const { return m_dNumOfPossibleSentences; }

  // High-pass filters the samples in place (80 Hz), then aligns them to the
  // candidates: the matched candidate 0..7, or a negative code (-1 no
  // candidate, no samples, or a recording shorter than one 551-sample frame;
  // the aligner's codes otherwise). Candidates are numbered in the order in
  // which AddPossibleSentence accepted them.
  int Align(uint32_t numSamples, int16_t* samples);
  // Aligns the samples, unfiltered, to the tutor's candidates. The result
  // keeps copies of everything it needs from the tutor.
  int AlignAgainstTutor(AnalyzedAudio& tutor, uint32_t numSamples, int16_t* samples);

  // Which AddPossibleSentence call (0 for the first call on the object that
  // held the candidates, counting refused calls too) added the matched
  // sentence; -1 when nothing matched.
  int GetMatchedSentenceCallIndex() const { return m_nMatchedCallIndex; }

  // ---- Phoneme set ----------------------------------------------------------

  int GetSizeOfPhonemeSet() const;
  char GetPhon(int i) const;

  // ---- Alignment result -----------------------------------------------------
  // Asked after a successful Align.

  AlignResult* GetAlignResult() { return m_pAlignResult.get(); }
  ViterbiAligner* GetViterbiAligner() { return m_pViterbiAligner.get(); }
  int GetMatchedSentenceIndex() const;
  std::wstring GetWordOfMatchedSentence(int i) const;
  int GetNumFrames() const;
  double GetLogProbOfAlign() const;
  double GetPhonMFCCProb(int i) const;   // goodness of phoneme i
  double GetPauseMFCCProb(int i) const;  // goodness of the gap before phoneme i
  // Frame-major frame x phone-state probabilities (GetSizeOfPhonemeSet() * 3
  // per frame) and the aligned phone state of each frame; null without a result.
  double* GetFramePhonSateProbArry();
  int* GetFrameAlignedPhoneStateIdxArry();

  // ---- AlignedAudio: alignment ----------------------------------------------

  LanguageType GetLanguageType() override { return m_language; }
  char* GetPhonemes() override;
  std::wstring GetMatchedSentence() override;
  int GetNumOfSamples() override { return m_nNumOfSamples; }
  int GetNumOfPhonemes() override;
  int GetNumOfSyllables() override;
  int GetNumOfWords() override;
  int GetPhonemeStartSampleNum(int i) override;
  int GetPhonemeEndSampleNum(int i) override;
  int GetUttStartSampleNum() override;
  int GetUttEndSampleNum() override;
  int GetSyllableStartPosition(int i) override;
  int GetWordStartPosition(int i) override;
  int GetSyllableToneOrStress(int i) override;

  // ---- AlignedAudio: prosody and tones --------------------------------------
  // Measured by the analysis after the alignment; 0 before it.

  int GetSyllablePitch(int i) override;
  double GetSylToneProb(int i, int tone) override;
  int GetSyllableDuration(int i) override;
  double GetSyllableIntensity(int i) override;
  int GetUttNumOfPitchSegments() override;
  int GetWaveY(int k) override;
  int GetPitchContour(int k) override;
  int GetIntensityContour(int k) override;
  int GetWordPitch(int i) override;

 protected:
  // Frees the per-analysis arrays of the prosody and posterior analyses; runs
  // while the alignment result they were made from still exists.
  void ReleaseMemory();

  const AlignResult& Result() const;

 private:
  static void HighPassFilter(int16_t* samples, uint64_t count, double cutoff, double rate);
  // Drops the analysis and the old result and starts an empty one.
  void StartAlignment();
  // Aligns with the given object's aligner and candidates.
  int AlignWith(AnalyzedAudio& owner, uint32_t numSamples, const int16_t* samples);

  // ---- Alignment ------------------------------------------------------------
  const CPhonemeSet* m_pPhonemeSet = nullptr;  // engine-wide, not owned
  SonexDictionary* m_pDictionary = nullptr;    // engine-wide, not owned
  std::unique_ptr<ViterbiAligner> m_pViterbiAligner;
  LanguageType m_language;
  int m_dNumOfPossibleSentences = 0;
  std::array<std::wstring, kMaxPossibleSentences> m_strPossibleSentences;
  std::array<int, kMaxPossibleSentences> m_candidateCallIndex{};
  int m_nAddCalls = 0;
  int m_nMatchedCallIndex = -1;
  std::unique_ptr<AlignResult> m_pAlignResult;
  int m_nNumOfSamples = 0;

  // ---- Prosody --------------------------------------------------------------

  // ---- Phoneme posteriors, tones and goodness -------------------------------
};
