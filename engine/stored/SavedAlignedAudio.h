// A tutor utterance read from the align-info block of a sentence file instead
// of being analysed again. It answers the AlignedAudio interface from its own
// copy of the block, so the sentence record may be destroyed once loaded.
//
// Stored values are coarser than a live analysis: positions come back as
// multiples of 220 samples, envelope points as multiples of 128, intensities in
// single precision and tone probabilities in steps of 0.01.
#pragma once

#include <string>

#include "engine/core/AlignedAudio.h"
#include "engine/core/LanguageType.h"
#include "engine/stored/AlignInfo.h"

class ZWVFile;

class SavedAlignedAudio : public AlignedAudio {
 public:
  // An empty utterance (every count 0) until LoadFromZWV succeeds.
  explicit SavedAlignedAudio(LanguageType language);
  SavedAlignedAudio(const SavedAlignedAudio&) = default;
  SavedAlignedAudio& operator=(const SavedAlignedAudio&) = default;
  ~SavedAlignedAudio() override = default;

  // Takes the sentence and the align-info block of a record of version 5 or
  // later. Returns 0, or -1 when the record is missing, older than version 5,
  // its block shorter than aligninfo::kSize or not valid for this object's
  // language (IsValidAlignInfo); the object then keeps its previous block.
  // The sentence is replaced once the version has passed.
  int LoadFromZWV(ZWVFile* zwv);

  // Writes every stored value to the error stream, for diagnosis.
  void DumpData();

  LanguageType GetLanguageType() override { return m_Language; }
  char* GetPhonemes() override;
  std::wstring GetMatchedSentence() override { return m_strSentence; }
  int GetNumOfSamples() override;
  int GetNumOfPhonemes() override;
  int GetNumOfSyllables() override;
  int GetNumOfWords() override;
  int GetPhonemeStartSampleNum(int i) override;
  int GetPhonemeEndSampleNum(int i) override;
  int GetUttStartSampleNum() override;
  int GetUttEndSampleNum() override;
  int GetSyllableStartPosition(int i) override;
  int GetWordStartPosition(int i) override;
  int GetSyllablePitch(int i) override;
  double GetSylToneProb(int i, int tone) override;
  int GetSyllableToneOrStress(int i) override;
  int GetSyllableDuration(int i) override;
  double GetSyllableIntensity(int i) override;
  int GetUttNumOfPitchSegments() override;
  int GetWaveY(int k) override;
  int GetPitchContour(int k) override;
  int GetIntensityContour(int k) override;
  int GetWordPitch(int i) override;

 private:
  static constexpr int kWordTableSize = 256;

  // Derives each word's first syllable and syllable count from the block.
  void SetWordStartSyllable();
  int Int16At(int offset, int i) const;

  LanguageType m_Language;
  std::wstring m_strSentence;
  unsigned char m_AlignInfo[aligninfo::kSize];
  int m_nWordStartSyllable[kWordTableSize];
  int m_nWordNumOfSyllables[kWordTableSize];
};
