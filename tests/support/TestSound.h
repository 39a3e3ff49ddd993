// Tones and silence as 16-bit samples, the same on every run, for the tests
// that feed sound to the recorder, end-pointer, pitch tracker, speed changer,
// encoders and players.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/SampleRate.h"

namespace testsound {

constexpr unsigned kRate = pemu::kSampleRate;

enum class Wave { kSine, kSquare };

struct Tone {
  double hz = 440.0;
  double amplitude = 10000.0;
  unsigned rate = kRate;
  Wave wave = Wave::kSine;
  // Cut toward zero instead of rounding, as the lesson's MP3 effects and
  // the stored Mandarin takes were made.
  bool truncate = false;
};

// A square wave 4 samples up and 4 down: its RMS is the amplitude, and it
// crosses zero in every window the end-pointer measures.
inline Tone Square(double amplitude) { return {kRate / 8.0, amplitude, kRate, Wave::kSquare}; }

// The number of samples in `seconds`.
inline size_t SamplesIn(double seconds, unsigned rate = kRate) {
  return static_cast<size_t>(std::lround(seconds * rate));
}

// `count` samples of the tone, the first being sample `first` of a longer
// sound, so that pieces of one tone join without a jump.
inline std::vector<short> Samples(const Tone& tone, size_t count, size_t first = 0) {
  std::vector<short> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double at = static_cast<double>(first + i);
    double v;
    if (tone.wave == Wave::kSine) {
      v = tone.amplitude * std::sin(2 * M_PI * tone.hz * at / tone.rate);
    } else {
      const bool high = static_cast<size_t>(2 * tone.hz * at / tone.rate) % 2 == 0;
      v = high ? tone.amplitude : -tone.amplitude;
    }
    out[i] = static_cast<short>(tone.truncate ? static_cast<long>(v) : std::lround(v));
  }
  return out;
}

inline std::vector<short> Silence(size_t count) { return std::vector<short>(count, 0); }

// The samples as 16-bit little-endian bytes, as the speech streams carry them.
inline std::vector<uint8_t> Bytes(const std::vector<short>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * samples.size());
  for (const short s : samples) {
    bytes.push_back(static_cast<uint8_t>(s & 0xff));
    bytes.push_back(static_cast<uint8_t>(s >> 8 & 0xff));
  }
  return bytes;
}

// Appends a piece to a sound.
inline void Append(std::vector<short>& sound, const std::vector<short>& piece) {
  sound.insert(sound.end(), piece.begin(), piece.end());
}
// Appends `count` samples of the tone, in phase with the sound's start.
inline void Append(std::vector<short>& sound, const Tone& tone, size_t count) {
  Append(sound, Samples(tone, count, sound.size()));
}

}  // namespace testsound
