// Display phonemes: the engine's phoneme string of an aligned utterance as the
// lesson page shows it. English diphthongs and Mandarin finals are shown as one
// symbol each, so the string is converted syllable by syllable, keeping for
// every display phoneme how many engine phonemes it stands for. Japanese
// utterances, and any utterance when raw phonemes are asked for, keep the
// engine's phonemes one to one.
//
//   PhonemePositions positions = BuildPhonemePositions(tutor, false);
//   std::string xml = FormatPhonemePositions(tutor, positions, true);
//   SampleRange word;
//   if (GetWordSampleRange(student, 2, positions, word) < 0) { /* failed playback */ }
//
// The sample ranges of display phonemes walk the utterance's phonemes by the
// counts; an utterance with fewer phonemes than the counts cover (a tutor read
// with a student's display phonemes) repeats its last phoneme rather than
// reading past it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/AlignedAudio.h"

struct PhonemePositions {
  std::wstring displayPhonemes;
  // Per word and per syllable: the position of its first display phoneme.
  std::vector<uint32_t> wordStarts;
  std::vector<uint32_t> syllableStarts;
  // Per display phoneme: the engine phonemes it stands for (1, or 2 to 3 for
  // a converted code).
  std::vector<uint32_t> phonemesPerDisplay;
  // Per display phoneme: its pronunciation score, filled by grading; empty
  // otherwise.
  std::vector<uint32_t> displayScores;
};

// Convert a syllable's phoneme text: the first table entry (in table order)
// that occurs in the syllable is replaced at every occurrence. The position of
// its first occurrence, or -1 when no entry occurs (converted is then the
// syllable itself).
int ConvertDiphthongCode(std::string_view syllable, std::string& converted);
int ConvertMandarinFinal(std::string_view syllable, std::string& converted);

// The display phonemes of an utterance. A language other than English,
// Mandarin and Japanese gives the empty record.
PhonemePositions BuildPhonemePositions(AlignedAudio& utterance, bool raw);

// Start and end sample of each display phoneme (two values per display
// phoneme, Japanese: per engine phoneme), counted from the utterance start.
// Empty for other languages or an utterance without phonemes.
std::vector<uint32_t> GetPhonemeSampleRanges(AlignedAudio& utterance,
                                             const PhonemePositions& positions);

// The sample ranges as decimal integers separated by single blanks; with
// absolute set, counted from the start of the recording instead.
std::string FormatPhonemePositions(AlignedAudio& utterance, const PhonemePositions& positions,
                                   bool absolute);

struct SampleRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// The samples of a word, from the utterance start: from its first display
// phoneme to the first display phoneme of the next word (so the pause before
// the next word belongs to it), the last word to the end of the last display
// phoneme. 0, or -1 when the word is not among the word starts.
int GetWordSampleRange(AlignedAudio& utterance, int word, const PhonemePositions& positions,
                       SampleRange& range);
