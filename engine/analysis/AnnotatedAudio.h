// A recording labelled with phonemes without knowing what was said: every
// frame is scored with the language's frame classifier, the most probable
// symbol of each frame is taken, and a symbol becomes the next phoneme when it
// wins two frames in a row after having lost the two frames before. Pauses
// are labelled too, as '-'.
//
//   AnnotatedAudio annotation;
//   if (annotation.LoadAndAnnotate(n, samples, English) == 0) {
//     for (int i = 0; i < annotation.GetNumOfPhonemes(); ++i)
//       use(annotation.GetPhonemes()[i], annotation.GetPhonemeStartSample(i),
//           annotation.GetPhonemeEndSample(i));
//   }
//
// LoadAndAnnotate holds the engine lock; an object itself is used by one
// thread at a time. Copies are independent of their source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/LanguageType.h"

class CPhonemeSet;

class AnnotatedAudio {
 public:
  static constexpr int kMaxPhonemes = 4096;  // further phonemes are not recorded

  // Empty: no frames, no phonemes, every sample position 0.
  AnnotatedAudio() = default;

  // Annotates numSamples 16-bit samples at 22050 Hz (only read) with the
  // phoneme set of the language (English, with a message, for a value that is
  // no language). 0, or -1 (reported, the object left empty) for a recording
  // shorter than one 551-sample frame or too long for 32-bit sample
  // positions, or when the set's frame classifier has no model.
  int LoadAndAnnotate(uint32_t numSamples, const int16_t* samples, LanguageType language);

  int GetNumFrames() const { return m_nFrames; }
  // One symbol per phoneme, NUL-terminated.
  const char* GetPhonemes() const { return m_strPhonemes.c_str(); }
  int GetNumOfPhonemes() const { return static_cast<int>(m_strPhonemes.size()); }
  // Sample positions of phoneme i; an index outside 0..4095 reads the nearest
  // entry, and entries past the last phoneme read 0.
  int GetPhonemeStartSample(int i) const { return m_phonemeStart[Entry(i)]; }
  int GetPhonemeEndSample(int i) const { return m_phonemeEnd[Entry(i)]; }

 private:
  static int Entry(int i);

  int32_t m_nFrames = 0;
  std::string m_strPhonemes;
  std::array<int32_t, kMaxPhonemes> m_phonemeStart{};
  std::array<int32_t, kMaxPhonemes> m_phonemeEnd{};
};

// The emission of an annotation from scored frames: probs holds one row of
// the set's phone-state probabilities per frame. The best symbol of a frame
// is the one whose three states sum highest (the lower index on equal sums);
// a symbol is emitted at frame t - 1 when it is best in frames t - 1 and t but
// in neither t - 2 nor t - 3 (frames before 0 have no symbol). Phoneme k
// starts at sample 220 (t - 1) and ends where the next one starts; the last
// one ends at numSamples. At most kMaxPhonemes are written to symbols, starts
// and ends (which keep their other entries); the number written.
int EmitPhonemes(const CPhonemeSet& set, std::span<const double> probs, int32_t numSamples,
                 std::string& symbols, std::span<int32_t, AnnotatedAudio::kMaxPhonemes> starts,
                 std::span<int32_t, AnnotatedAudio::kMaxPhonemes> ends);
