// The align-info block: an utterance's alignment and prosody in 2544
// little-endian bytes, stored in sentence files of version 5 and later so that
// a tutor need not be analysed again. Positions are kept in analysis frames of
// 220 samples, the envelope in steps of 128, tone probabilities in hundredths
// and intensities in single precision.
//
// The block has no header and no gaps between its fields:
//
//   offset size  field
//      0     4   int32   number of samples
//      4     2   int16   number of phonemes (1..127)
//      6     2   int16   number of syllables (1..64)
//      8     2   int16   number of words (1..64)
//     10     2   int16   number of pitch segments
//     12   128   char    phoneme string, NUL-terminated
//    140   256   int16   phoneme start frames [128]
//    396   256   int16   phoneme end frames [128]
//    652   128   int16   syllable start positions (phoneme index) [64]
//    780   128   int16   syllable pitch, Hz [64]
//    908   128   int16   syllable duration, samples [64]
//   1036   256   float32 syllable intensity [64]
//   1292   128   int16   syllable tone or stress [64], Mandarin only
//   1420   128   int16   word start positions (phoneme index) [64]
//   1548   100   uint8   waveform envelope / 128 [100]
//   1648   128   uint8   pitch contour [128]
//   1776   128   uint8   intensity contour [128]
//   1904   640   int16   tone probabilities x 100 [64][5], Mandarin only
#pragma once

#include "engine/core/AlignedAudio.h"
#include "engine/core/LanguageType.h"

namespace aligninfo {

inline constexpr int kSize = 2544;
inline constexpr int kMaxPhonemes = 127;  // the string field keeps room for the NUL
inline constexpr int kMaxSyllables = 64;
inline constexpr int kMaxWords = 64;
inline constexpr int kFrameStep = 220;  // samples per stored position unit
inline constexpr int kWaveYStep = 128;  // envelope units per stored step
inline constexpr int kWaveYPoints = 100;
inline constexpr int kContourPoints = 128;
inline constexpr int kTones = 5;

// Field offsets.
inline constexpr int kNumSamples = 0;
inline constexpr int kNumPhonemes = 4;
inline constexpr int kNumSyllables = 6;
inline constexpr int kNumWords = 8;
inline constexpr int kNumPitchSegments = 10;
inline constexpr int kPhonemes = 12;
inline constexpr int kPhonemesSize = 128;
inline constexpr int kPhonemeStart = 140;
inline constexpr int kPhonemeEnd = 396;
inline constexpr int kSyllableStart = 652;
inline constexpr int kSyllablePitch = 780;
inline constexpr int kSyllableDuration = 908;
inline constexpr int kSyllableIntensity = 1036;
inline constexpr int kSyllableToneOrStress = 1292;
inline constexpr int kWordStart = 1420;
inline constexpr int kWaveY = 1548;
inline constexpr int kPitchContour = 1648;
inline constexpr int kIntensityContour = 1776;
inline constexpr int kToneProb = 1904;

}  // namespace aligninfo

// Fills `block` (aligninfo::kSize bytes) from an analysed utterance and
// returns 0. An utterance the block cannot hold faithfully is refused: when a
// count lies outside 1..capacity, the phoneme string is shorter than the
// phoneme count, a phoneme position is negative or beyond 32767 frames, or the
// result would not pass IsValidAlignInfo, the block is left all zero (a block
// every reader rejects) and the result is -1. Measurements that merely exceed
// their field (a syllable longer than 32767 samples, an envelope point above
// 32767) are saturated to the field's range.
int WriteAlignInfo(AlignedAudio& audio, unsigned char* block);

// True when the block keeps the invariants its readers rely on: every count
// in 1..capacity; a NUL within the phoneme field, the string as long as the
// phoneme count and made of `language`'s phoneme symbols; phoneme frames not
// negative, each start not after its end, starts and ends ascending; syllable
// and word starts strictly ascending and below the phoneme count; every word
// starting at a syllable start; and every measure one that can be measured:
// no negative sample count, pitch-segment count, syllable pitch, duration or
// tone probability, and syllable intensities finite and not negative.
bool IsValidAlignInfo(const unsigned char* block, LanguageType language);
