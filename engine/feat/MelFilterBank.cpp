/*
 * Precomputes for each FFT bin the channel below it and that channel's share of the power, so that
 * Compute needs only one pass over the spectrum.
 */
#include "engine/feat/MelFilterBank.h"

#include <cmath>

double MelScale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

double InverseMelScale(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

MelFilterBank::MelFilterBank(int numChannels, int fftSize, double sampleRate)
    : m_nChannels(numChannels),
      m_nFftSize(fftSize),
      m_centres(numChannels + 2),
      m_lowerChannel(fftSize / 2, 0),
      m_lowerWeight(fftSize / 2, 0.0) {
  const double binHz = sampleRate / fftSize;
  const int half = fftSize / 2;
  const double melLow = 0.0;
  const double melHigh = MelScale(half * binHz);
  for (int m = 0; m <= numChannels + 1; ++m) {
    m_centres[m] = melLow + (melHigh - melLow) * m / (numChannels + 1);
  }
  int upper = 1;  // first channel whose centre is at or above the bin
  // Bin frequencies rise with k, so upper only ever moves forward and is kept from one bin to the
  // next.
  for (int k = 1; k < half; ++k) {
    const double mel = MelScale(k * binHz);
    while (upper <= numChannels + 1 && m_centres[upper] < mel) ++upper;
    const int lower = upper - 1;
    m_lowerChannel[k] = lower;
    m_lowerWeight[k] = (m_centres[upper] - mel) / (m_centres[upper] - m_centres[lower]);
  }
}

void MelFilterBank::Compute(const double* power, double* out) const {
  for (int m = 0; m < m_nChannels; ++m) out[m] = 0.0;
  for (int k = 1; k < m_nFftSize / 2; ++k) {
    const int lower = m_lowerChannel[k];
    const double toLower = m_lowerWeight[k] * power[k];
    // Bins under the first centre have no channel below, and bins past the last have none above;
    // that share is dropped. As lower is 1-based, out[lower] is the channel above.
    if (lower > 0) out[lower - 1] += toLower;
    if (lower < m_nChannels) out[lower] += power[k] - toLower;
  }
}
