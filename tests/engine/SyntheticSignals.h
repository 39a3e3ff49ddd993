// Synthetic 16-bit recordings at 22050 Hz for the pitch tracker's tests and
// benchmarks: harmonic sounds over a fundamental that may change with time,
// and white noise (pure tones and silence are in tests/support/TestSound.h).
// Noise comes from a seeded generator, so every signal is the same on every
// run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "platform/base/SampleRate.h"

namespace synth {

constexpr int kRate = pemu::kSampleRate;

struct Partial {
  int harmonic;      // multiple of the fundamental
  double amplitude;  // in sample units
};

inline short Clip(double v) {
  return static_cast<short>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Uniform white noise in [-1, 1).
class Noise {
 public:
  explicit Noise(uint32_t seed) : m_gen(seed) {}
  double operator()() { return m_gen() / 2147483648.0 - 1.0; }

 private:
  std::mt19937 m_gen;
};

// Partials of a fundamental that follows f0(t) (Hz at t seconds), plus white
// noise of the given peak amplitude.
inline std::vector<short> Harmonic(double seconds, const std::function<double(double)>& f0,
                                   const std::vector<Partial>& partials, double noise = 0.0,
                                   uint32_t seed = 1) {
  const int n = static_cast<int>(std::lround(seconds * kRate));
  std::vector<short> out(static_cast<size_t>(n));
  Noise random(seed);
  double phase = 0.0;  // of the fundamental, radians
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    for (const Partial& p : partials) v += p.amplitude * std::sin(p.harmonic * phase);
    out[static_cast<size_t>(i)] = Clip(v + noise * random());
    phase += 2.0 * std::numbers::pi * f0(static_cast<double>(i) / kRate) / kRate;
  }
  return out;
}

inline std::vector<short> WhiteNoise(double seconds, double amplitude, uint32_t seed) {
  return Harmonic(
      seconds, [](double) { return 100.0; }, {}, amplitude, seed);
}

inline std::vector<short> Concat(std::initializer_list<std::vector<short>> parts) {
  std::vector<short> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace synth
