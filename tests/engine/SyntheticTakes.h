// Speech-like recordings with known phoneme boundaries, and a frame
// classifier computed from them, for end-to-end tests of the engine (and its
// benchmarks) without recorded speech or trained models.
//
//   synthetic::Take take = synthetic::MakeTake({{'-', 0.2}, {'s', 0.12}, {'i', 0.15}, {'-', 0.2}});
//   auto model = synthetic::BuildFrameClassifier({training}, *GetPhonemeSet(English));
//   model->save_binary_weights(path);  // then AnalyzedAudio::LoadModelFile(path, 0)
//
// Sounds, as symbols of the English phoneme set: vowels are a pulse train at
// a steady pitch through three formant resonators, nasals the same through a
// low resonance, fricatives white noise through a band-pass, and '-' quiet
// white noise. Every segment is generated on its own and scaled to its
// class's loudness, so its boundaries are exact. Noise is seeded: a take is
// the same on every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/feat/SignalProcessing.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerDense.h"
#include "platform/base/SampleRate.h"

namespace synthetic {

constexpr int kRate = pemu::kSampleRate;
constexpr int kFrameSize = 551;
constexpr int kFrameStep = 220;

struct Segment {
  char symbol;  // a sound below, or '-'
  double seconds;
};

struct Take {
  std::vector<int16_t> samples;
  std::vector<char> symbols;  // one per segment
  std::vector<int> starts;    // first sample of each segment

  int NumOfSegments() const { return static_cast<int>(symbols.size()); }
  int End(int i) const {
    return i + 1 < NumOfSegments() ? starts[i + 1] : static_cast<int>(samples.size());
  }
  // The segment holding sample s.
  char SymbolAt(int s) const {
    const auto it = std::upper_bound(starts.begin(), starts.end(), s);
    return symbols[static_cast<size_t>(it - starts.begin()) - 1];
  }
  // The phonemes (pauses left out) and their start and end samples.
  std::string Phonemes() const {
    std::string out;
    for (char c : symbols) {
      if (c != '-') out += c;
    }
    return out;
  }
  std::vector<std::pair<int, int>> PhonemeRanges() const {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < NumOfSegments(); ++i) {
      if (symbols[i] != '-') out.emplace_back(starts[i], End(i));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Sounds.

enum class Source { kPulses, kNoise };

struct Sound {
  Source source;
  std::vector<double> resonances;  // Hz: formants, or band-pass centres
  std::vector<double> bandwidths;  // Hz
  double rms;                      // loudness of the segment
};

inline const std::map<char, Sound>& Sounds() {
  static const std::map<char, Sound> sounds = {
      {'A', {Source::kPulses, {730, 1090, 2440}, {80, 90, 120}, 3000}},
      {'i', {Source::kPulses, {270, 2290, 3010}, {60, 100, 120}, 2600}},
      {'u', {Source::kPulses, {300, 870, 2240}, {60, 90, 120}, 2600}},
      {'{', {Source::kPulses, {660, 1720, 2410}, {80, 100, 120}, 3000}},
      {'E', {Source::kPulses, {530, 1840, 2480}, {70, 100, 120}, 2800}},
      {'m', {Source::kPulses, {250, 1100}, {80, 300}, 1200}},
      {'n', {Source::kPulses, {250, 1700}, {80, 300}, 1200}},
      {'s', {Source::kNoise, {6500}, {2500}, 900}},
      {'S', {Source::kNoise, {3000}, {1200}, 900}},
      {'f', {Source::kNoise, {1500}, {2500}, 400}},
      {'-', {Source::kNoise, {}, {}, 12}},
  };
  return sounds;
}

inline bool CanSynthesize(char symbol) { return Sounds().count(symbol) != 0; }

// Second-order resonator (unit gain at 0 Hz for formants).
class Resonator {
 public:
  Resonator(double hz, double bandwidth) {
    const double t = 1.0 / kRate;
    m_c = -std::exp(-2.0 * std::numbers::pi * bandwidth * t);
    m_b = 2.0 * std::exp(-std::numbers::pi * bandwidth * t) *
          std::cos(2.0 * std::numbers::pi * hz * t);
    m_a = 1.0 - m_b - m_c;
  }
  double operator()(double x) {
    const double y = m_a * x + m_b * m_y1 + m_c * m_y2;
    m_y2 = m_y1;
    m_y1 = y;
    return y;
  }

 private:
  double m_a, m_b, m_c, m_y1 = 0.0, m_y2 = 0.0;
};

// Band-pass biquad (0 dB at the centre).
class BandPass {
 public:
  BandPass(double hz, double bandwidth) {
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    const double alpha = std::sin(w) / (2.0 * (hz / bandwidth));
    const double a0 = 1.0 + alpha;
    m_b0 = alpha / a0;
    m_a1 = -2.0 * std::cos(w) / a0;
    m_a2 = (1.0 - alpha) / a0;
  }
  double operator()(double x) {
    const double y = m_b0 * (x - m_x2) - m_a1 * m_y1 - m_a2 * m_y2;
    m_x2 = m_x1;
    m_x1 = x;
    m_y2 = m_y1;
    m_y1 = y;
    return y;
  }

 private:
  double m_b0, m_a1, m_a2, m_x1 = 0.0, m_x2 = 0.0, m_y1 = 0.0, m_y2 = 0.0;
};

inline std::vector<double> Synthesize(const Sound& sound, int n, double f0, std::mt19937& random) {
  std::vector<double> out(static_cast<size_t>(n));
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  if (sound.source == Source::kPulses) {
    std::vector<Resonator> formants;
    for (size_t k = 0; k < sound.resonances.size(); ++k) {
      formants.emplace_back(sound.resonances[k], sound.bandwidths[k]);
    }
    const double period = kRate / f0;
    double next = 0.0;
    for (int i = 0; i < n; ++i) {
      double x = 0.02 * white(random);  // a little breath
      if (i >= next) {
        x += 1.0;
        next += period;
      }
      double y = 0.0;
      for (Resonator& r : formants) y += r(x);  // parallel formants
      out[i] = y;
    }
  } else {
    std::vector<BandPass> bands;
    for (size_t k = 0; k < sound.resonances.size(); ++k) {
      bands.emplace_back(sound.resonances[k], sound.bandwidths[k]);
    }
    for (int i = 0; i < n; ++i) {
      double y = white(random);
      for (BandPass& b : bands) y = b(y);
      out[i] = y;
    }
  }
  double energy = 0.0;
  for (double v : out) energy += v * v;
  const double scale = energy > 0.0 ? sound.rms / std::sqrt(energy / n) : 0.0;
  for (double& v : out) v *= scale;
  return out;
}

// The segments one after another; f0 is the pitch of the voiced sounds.
inline Take MakeTake(const std::vector<Segment>& segments, uint32_t seed = 1, double f0 = 120.0) {
  Take take;
  std::mt19937 random(seed);
  for (const Segment& segment : segments) {
    const auto sound = Sounds().find(segment.symbol);
    if (sound == Sounds().end()) throw std::invalid_argument("no synthetic sound for a symbol");
    const int n = static_cast<int>(std::lround(segment.seconds * kRate));
    take.symbols.push_back(segment.symbol);
    take.starts.push_back(static_cast<int>(take.samples.size()));
    for (double v : Synthesize(sound->second, n, f0, random)) {
      take.samples.push_back(static_cast<int16_t>(std::clamp(std::lround(v), -32767L, 32767L)));
    }
  }
  return take;
}

// ---------------------------------------------------------------------------
// A one-layer frame classifier.

// The engine's features of every frame of a take.
inline std::vector<float> Features(const Take& take) {
  const long n = static_cast<long>(take.samples.size());
  const int frames = n < kFrameSize ? 0 : static_cast<int>((n - kFrameSize) / kFrameStep + 1);
  std::vector<float> features(static_cast<size_t>(frames) * CSignalProcessing::kNumFeatures);
  CSignalProcessing frontEnd;
  if (frames == 0 ||
      frontEnd.ComputeFeatures(n, take.samples.data(), frames, features.data()) < 0) {
    features.clear();
  }
  return features;
}

// Gaussian models of the 13 static features, one per symbol, with one
// diagonal variance pooled over all samples (at least 1e-4): the statistics
// both synthetic classifiers are computed from.
struct SharedVarianceGaussians {
  static constexpr int kStatics = 13;
  using Sample = std::pair<int, std::vector<double>>;  // symbol, statics

  SharedVarianceGaussians(const std::vector<Sample>& samples, int symbols)
      : sum(symbols, std::vector<double>(kStatics, 0.0)), count(symbols, 0),
        variance(kStatics, 0.0) {
    for (const auto& [k, x] : samples) {
      for (int d = 0; d < kStatics; ++d) sum[k][d] += x[d];
      ++count[k];
    }
    for (const auto& [k, x] : samples) {
      for (int d = 0; d < kStatics; ++d) {
        const double deviation = x[d] - Mean(k, d);
        variance[d] += deviation * deviation;
      }
    }
    for (double& v : variance) v = std::max(v / std::max<size_t>(samples.size(), 1), 1e-4);
  }

  double Mean(int k, int d) const { return sum[k][d] / count[k]; }
  // The log-likelihood's constant part for symbol k: -1/2 sum of mean^2 / variance.
  double Bias(int k) const {
    double b = 0.0;
    for (int d = 0; d < kStatics; ++d) b -= 0.5 * Mean(k, d) * Mean(k, d) / variance[d];
    return b;
  }

  std::vector<std::vector<double>> sum;
  std::vector<int> count;  // 0 for a symbol the samples lack
  std::vector<double> variance;
};

// A dense softmax layer from 5 x 39 inputs to the three states of every symbol
// of the set: a Gaussian model per symbol with one shared diagonal variance,
// over the 13 static features of the centre frame. It is estimated from the
// frames that lie wholly inside one segment of the takes; the three states of
// a symbol share its score, and symbols the takes lack get none.
inline std::unique_ptr<KerasModel> BuildFrameClassifier(const std::vector<Take>& takes,
                                                        const CPhonemeSet& set, int version = 1) {
  constexpr int kStatics = SharedVarianceGaussians::kStatics;
  constexpr int kWidth = CSignalProcessing::kNumFeatures;
  constexpr int kInputs = 5 * kWidth;
  constexpr int kCentre = 2 * kWidth;
  std::vector<SharedVarianceGaussians::Sample> frames;
  for (const Take& take : takes) {
    const std::vector<float> features = Features(take);
    const int n = static_cast<int>(features.size() / kWidth);
    for (int f = 0; f < n; ++f) {
      const int first = f * kFrameStep, last = first + kFrameSize - 1;
      const char symbol = take.SymbolAt(first);
      const int k = set.GetPhonIndex(symbol);
      if (k < 0 || take.SymbolAt(last) != symbol) continue;  // crosses a boundary
      frames.emplace_back(k, std::vector<double>(features.begin() + f * kWidth,
                                                 features.begin() + f * kWidth + kStatics));
    }
  }
  const SharedVarianceGaussians g(frames, set.GetSize());

  const int outputs = set.GetNumOfPhoneStates();
  std::vector<double> weights(static_cast<size_t>(kInputs) * outputs, 0.0);
  std::vector<double> bias(outputs, -1000.0);  // symbols never seen
  for (int k = 0; k < set.GetSize(); ++k) {
    if (g.count[k] == 0) continue;
    for (int d = 0; d < kStatics; ++d) {
      for (int s = 0; s < 3; ++s) {
        weights[static_cast<size_t>(kCentre + d) * outputs + 3 * k + s] =
            g.Mean(k, d) / g.variance[d];
      }
    }
    for (int s = 0; s < 3; ++s) bias[3 * k + s] = g.Bias(k);
  }
  auto model = std::make_unique<KerasModel>();
  model->set_version(version);
  model->add_layer(std::make_unique<keras::LayerDense>('x', kInputs, outputs, std::move(weights),
                                                       std::move(bias)));
  return model;
}

}  // namespace synthetic
