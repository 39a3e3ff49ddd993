// Triangular filters equally spaced on the mel scale over the bins of a
// power spectrum, laid out the way HTK does it:
//
//  - the centres of channels 1..n divide [mel(low), mel(fs / 2)] into n + 1
//    equal steps; channel m rises from centre m - 1 (the low edge for m = 1)
//    and falls to centre m + 1 (the high edge for m = n);
//  - bin k of an N-point FFT lies at k * fs / N; bins 1 .. N/2 - 1 are used,
//    the DC and Nyquist bins are not;
//  - each bin gives its power to the channel below it with weight w and to
//    the channel above with 1 - w, so adjacent triangles sum to one.
#pragma once

#include <vector>

double MelScale(double hz);  // 1127 ln(1 + hz / 700)
double InverseMelScale(double mel);

class MelFilterBank {
 public:
  // sampleRate is the rate the bin frequencies are computed with.
  MelFilterBank(int numChannels, int fftSize, double sampleRate);

  int NumChannels() const { return m_nChannels; }
  // Centre of channel m (0-based) on the mel scale.
  double CentreMel(int m) const { return m_centres[m + 1]; }

  // Channel energies from power[0 .. fftSize / 2] into out[0 .. numChannels).
  void Compute(const double* power, double* out) const;

 private:
  int m_nChannels;
  int m_nFftSize;
  std::vector<double> m_centres;      // [0] low edge, [1..n] centres, [n + 1] high edge
  std::vector<int> m_lowerChannel;    // per bin: channel below it, 1-based; 0 = none
  std::vector<double> m_lowerWeight;  // per bin: share of the channel below it
};
