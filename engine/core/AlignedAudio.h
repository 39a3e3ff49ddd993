// Read-only view of one aligned utterance: where each phoneme lies, how the
// phonemes group into syllables and words, and the prosody measured per
// syllable and over the utterance. Grading reads a tutor and a student only
// through this interface, so a tutor analysed from samples and one read from a
// stored alignment are graded alike.
//
// Positions are sample indexes into 16-bit mono audio at 22050 Hz. Syllables
// and words are given by the index of their first phoneme. Indexes are not
// checked: callers keep them below the matching count.
#pragma once

#include <string>

#include "engine/core/LanguageType.h"

class AlignedAudio {
 public:
  AlignedAudio() = default;
  AlignedAudio(const AlignedAudio&) = default;
  AlignedAudio(AlignedAudio&&) = default;
  AlignedAudio& operator=(const AlignedAudio&) { return *this; }
  AlignedAudio& operator=(AlignedAudio&&) { return *this; }

  // The operations in their fixed order.
  virtual LanguageType GetLanguageType() = 0;
  virtual char* GetPhonemes() = 0;  // NUL-terminated, owned by the object
  virtual std::wstring GetMatchedSentence() = 0;
  virtual int GetNumOfSamples() = 0;
  virtual int GetNumOfPhonemes() = 0;
  virtual int GetNumOfSyllables() = 0;
  virtual int GetNumOfWords() = 0;
  virtual int GetPhonemeStartSampleNum(int i) = 0;
  virtual int GetPhonemeEndSampleNum(int i) = 0;  // first sample after the phoneme
  virtual int GetUttStartSampleNum() = 0;
  virtual int GetUttEndSampleNum() = 0;
  virtual int GetSyllableStartPosition(int i) = 0;  // phoneme index
  virtual int GetWordStartPosition(int i) = 0;      // phoneme index
  virtual int GetSyllablePitch(int i) = 0;          // Hz, 0 when unvoiced
  virtual double GetSylToneProb(int i, int tone) = 0;  // Mandarin only, tone 0..4
  virtual int GetSyllableToneOrStress(int i) = 0;
  virtual int GetSyllableDuration(int i) = 0;       // samples
  virtual double GetSyllableIntensity(int i) = 0;   // largest frame energy
  virtual int GetUttNumOfPitchSegments() = 0;
  virtual int GetWaveY(int k) = 0;                  // k in 0..99, value 0..29490
  virtual int GetPitchContour(int k) = 0;           // k in 0..127, value 0..229
  virtual int GetIntensityContour(int k) = 0;       // k in 0..127, value 0..229
  virtual int GetWordPitch(int i) = 0;              // Hz

  // Objects are owned through their own classes; the destructor is virtual
  // only so that no build can destroy one half-way.
  virtual ~AlignedAudio() = default;

  // The loudest, second and third loudest syllables; of equal values the
  // earliest wins. Outputs stay -1 when there are too few syllables.
  void FindHighIntensitySyallbles(int* first, int* second, int* third);
  // The same over pitch, but of equal pitches the latest wins.
  void FindHighPitchSyallbles(int* first, int* second, int* third);
  // The same over duration; of equal durations the earliest wins.
  void FindLongDurationSyallbles(int* first, int* second, int* third);
  // Truncated mean syllable pitch, unvoiced syllables counting 0; 0 when the
  // utterance has no syllable.
  int GetUttAveragePitch();
};
