/*
 * Packs the alignment and measures of an utterance into a fixed-layout little-endian block, and
 * checks such blocks. Writing clears the block, fills it and then puts it through the same
 * validation that is open to other callers; a failure clears it again, so the result is either a
 * valid block or all zeros. Measures too large for their field are saturated, while counts and
 * phoneme positions that do not fit make the write fail. Validation checks the counts first,
 * because the later checks use them as loop bounds.
 */
#include "engine/stored/AlignInfo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/LittleEndian.h"

namespace {

using namespace aligninfo;

int16_t SaturateInt16(long long v) {
  return static_cast<int16_t>(std::clamp<long long>(v, INT16_MIN, INT16_MAX));
}

unsigned char SaturateByte(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

// A finite double beyond the float range is clamped before the cast, which would otherwise be
// undefined. NaN and infinities pass through, and MeasuresAreMeasurable then rejects the block.
float ToFloat(double v) {
  if (std::isfinite(v)) v = std::clamp<double>(v, -FLT_MAX, FLT_MAX);
  return static_cast<float>(v);
}

// Probability times 100, truncated toward zero.
int16_t Hundredths(double p) {
  if (!std::isfinite(p)) return 0;
  // The clamp comes before the integer cast, so a huge p cannot overflow it. For example, 0.456
  // gives 45.6 and is stored as 45.
  return SaturateInt16(static_cast<long long>(std::clamp(p * 100.0, -32768.0, 32767.0)));
}

// Sample position to stored frame; false when the frame does not fit.
bool ToFrame(int sample, int16_t* frame) {
  // The sign is tested before dividing, since division truncates toward zero and could turn a
  // small negative sample into frame 0.
  if (sample < 0 || sample / kFrameStep > INT16_MAX) return false;
  *frame = static_cast<int16_t>(sample / kFrameStep);
  return true;
}

// The offset is in bytes, but i counts 16-bit elements.
int Int16At(const unsigned char* block, int offset, int i) {
  return le::ReadInt16(block + offset + 2 * i);
}

// Fills the block; false when a count or phoneme position does not fit.
bool Fill(AlignedAudio& audio, unsigned char* block) {
  const int phonemes = audio.GetNumOfPhonemes();
  const int syllables = audio.GetNumOfSyllables();
  const int words = audio.GetNumOfWords();
  // These limits must hold before anything is written, as the counts index the arrays inside the
  // block.
  if (phonemes < 1 || phonemes > kMaxPhonemes || syllables < 1 || syllables > kMaxSyllables ||
      words < 1 || words > kMaxWords) {
    return false;
  }
  const char* symbols = audio.GetPhonemes();
  // The string may be longer than the phoneme count, in which case the rest is ignored; a shorter
  // one would be read past its end.
  if (symbols == nullptr || strnlen(symbols, phonemes) < static_cast<size_t>(phonemes))
    return false;

  le::WriteInt32(block + kNumSamples, audio.GetNumOfSamples());
  le::WriteInt16(block + kNumPhonemes, static_cast<int16_t>(phonemes));
  le::WriteInt16(block + kNumSyllables, static_cast<int16_t>(syllables));
  le::WriteInt16(block + kNumWords, static_cast<int16_t>(words));
  le::WriteInt16(block + kNumPitchSegments, SaturateInt16(audio.GetUttNumOfPitchSegments()));

  for (int i = 0; i < phonemes; ++i) {
    int16_t start, end;
    if (!ToFrame(audio.GetPhonemeStartSampleNum(i), &start) ||
        !ToFrame(audio.GetPhonemeEndSampleNum(i), &end)) {
      return false;
    }
    block[kPhonemes + i] = static_cast<unsigned char>(symbols[i]);
    le::WriteInt16(block + kPhonemeStart + 2 * i, start);
    le::WriteInt16(block + kPhonemeEnd + 2 * i, end);
  }
  // IsValidAlignInfo measures the symbols up to this terminator and compares the length with the
  // stored count.
  block[kPhonemes + phonemes] = '\0';

  const bool mandarin = audio.GetLanguageType() == Mandarin;
  for (int i = 0; i < syllables; ++i) {
    le::WriteInt16(block + kSyllableStart + 2 * i,
                   SaturateInt16(audio.GetSyllableStartPosition(i)));
    le::WriteInt16(block + kSyllablePitch + 2 * i, SaturateInt16(audio.GetSyllablePitch(i)));
    le::WriteInt16(block + kSyllableDuration + 2 * i, SaturateInt16(audio.GetSyllableDuration(i)));
    le::WriteFloat32(block + kSyllableIntensity + 4 * i, ToFloat(audio.GetSyllableIntensity(i)));
    // For other languages the tone fields keep the zeros from WriteAlignInfo, which pass the check
    // for negative tone values.
    if (mandarin) {
      le::WriteInt16(block + kSyllableToneOrStress + 2 * i,
                     SaturateInt16(audio.GetSyllableToneOrStress(i)));
      for (int t = 0; t < kTones; ++t) {
        // Tones are stored syllable by syllable: tone 1 of syllable 2 is element 2 * kTones + 1,
        // at two bytes each.
        le::WriteInt16(block + kToneProb + 2 * (kTones * i + t),
                       Hundredths(audio.GetSylToneProb(i, t)));
      }
    }
  }
  for (int i = 0; i < words; ++i) {
    le::WriteInt16(block + kWordStart + 2 * i, SaturateInt16(audio.GetWordStartPosition(i)));
  }

  for (int k = 0; k < kWaveYPoints; ++k)
    block[kWaveY + k] = SaturateByte(audio.GetWaveY(k) / kWaveYStep);
  for (int k = 0; k < kContourPoints; ++k) {
    block[kPitchContour + k] = SaturateByte(audio.GetPitchContour(k));
    block[kIntensityContour + k] = SaturateByte(audio.GetIntensityContour(k));
  }
  return true;
}

// Equal neighbours fail as well: 0, 3, 3 is rejected at the second 3. The first value need not be
// 0, and limit itself is already out of range.
bool StrictlyAscendingBelow(const unsigned char* block, int offset, int count, int limit) {
  for (int i = 0; i < count; ++i) {
    const int v = Int16At(block, offset, i);
    if (v < 0 || v >= limit) return false;
    if (i > 0 && v <= Int16At(block, offset, i - 1)) return false;
  }
  return true;
}

// No measure is negative or, for the intensities, not finite: the peak
// finders skip such syllables and would leave the graders without a peak.
bool MeasuresAreMeasurable(const unsigned char* block, int syllables) {
  if (le::ReadInt32(block + kNumSamples) < 0 || Int16At(block, kNumPitchSegments, 0) < 0) {
    return false;
  }
  for (int i = 0; i < syllables; ++i) {
    const float intensity = le::ReadFloat32(block + kSyllableIntensity + 4 * i);
    if (Int16At(block, kSyllablePitch, i) < 0 || Int16At(block, kSyllableDuration, i) < 0 ||
        !std::isfinite(intensity) || intensity < 0) {
      return false;
    }
    for (int t = 0; t < kTones; ++t) {
      if (Int16At(block, kToneProb, kTones * i + t) < 0) return false;
    }
  }
  return true;
}

}  // namespace

// Returns 0 on success and -1 on failure. The block must have room for kSize bytes.
int WriteAlignInfo(AlignedAudio& audio, unsigned char* block) {
  std::memset(block, 0, kSize);
  if (Fill(audio, block) && IsValidAlignInfo(block, audio.GetLanguageType())) return 0;
  // Fill may have stopped halfway, so its partial output is wiped.
  std::memset(block, 0, kSize);
  return -1;
}

bool IsValidAlignInfo(const unsigned char* block, LanguageType language) {
  if (block == nullptr) return false;
  const int phonemes = le::ReadInt16(block + kNumPhonemes);
  const int syllables = le::ReadInt16(block + kNumSyllables);
  const int words = le::ReadInt16(block + kNumWords);
  if (phonemes < 1 || phonemes > kMaxPhonemes || syllables < 1 || syllables > kMaxSyllables ||
      words < 1 || words > kMaxWords) {
    return false;
  }

  const char* symbols = reinterpret_cast<const char*>(block + kPhonemes);
  // An exact match rules out both a zero inside the symbols and a stray symbol after them; the
  // search stays within kPhonemesSize.
  if (strnlen(symbols, kPhonemesSize) != static_cast<size_t>(phonemes)) return false;
  const CPhonemeSet* set = GetPhonemeSet(language);
  if (set == nullptr) return false;
  for (int i = 0; i < phonemes; ++i) {
    if (!set->Contains(symbols[i])) return false;
  }

  for (int i = 0; i < phonemes; ++i) {
    const int start = Int16At(block, kPhonemeStart, i);
    const int end = Int16At(block, kPhonemeEnd, i);
    if (start < 0 || end < start) return false;
    // Starts and ends must each not go backwards, but neighbours may overlap: after frames 10 to
    // 20, 15 to 25 passes and 15 to 18 fails.
    if (i > 0 && (start < Int16At(block, kPhonemeStart, i - 1) ||
                  end < Int16At(block, kPhonemeEnd, i - 1))) {
      return false;
    }
  }

  if (!MeasuresAreMeasurable(block, syllables)) return false;

  // Syllable and word starts are phoneme indices, hence the phoneme count as the limit.
  if (!StrictlyAscendingBelow(block, kSyllableStart, syllables, phonemes) ||
      !StrictlyAscendingBelow(block, kWordStart, words, phonemes)) {
    return false;
  }
  // Both lists ascend, so one merge pass finds every word start among the
  // syllable starts.
  int s = 0;
  // With syllable starts 0, 2, 5, words at 0 and 5 match. A word at 3 moves s on to 5 and fails,
  // because no syllable begins there.
  for (int w = 0; w < words; ++w) {
    const int start = Int16At(block, kWordStart, w);
    while (s < syllables && Int16At(block, kSyllableStart, s) < start) ++s;
    if (s == syllables || Int16At(block, kSyllableStart, s) != start) return false;
  }
  return true;
}
