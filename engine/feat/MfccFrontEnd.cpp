/*
 * Turns 16-bit samples into one feature row per frame: liftered cepstra and log energy, then their
 * first and second regressions. Compute fills the static columns frame by frame and only then
 * normalises the energy and adds the regressions, because those steps look across rows. The
 * per-frame steps overwrite the object's own frame, FFT, power and log-bank buffers, so one object
 * can serve only one call at a time.
 */
#include "engine/feat/MfccFrontEnd.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/core/FftwPlanner.h"

namespace mfcc {

void RemoveDcOffset(double* x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / n;
  for (int i = 0; i < n; ++i) x[i] -= mean;
}

void PreEmphasise(double* x, int n, double k) {
  // Runs backwards so that x[i - 1] is still unfiltered when read; the first sample acts as its
  // own predecessor. With k = 0.5, {2, 4} becomes {1, 3}.
  for (int i = n - 1; i > 0; --i) x[i] -= k * x[i - 1];
  if (n > 0) x[0] *= 1.0 - k;
}

std::vector<double> HammingWindow(int n) {
  std::vector<double> w(n, 1.0);
  // A single point would divide by n - 1 = 0, so it keeps weight 1.
  if (n < 2) return w;
  for (int i = 0; i < n; ++i) {
    w[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
  }
  return w;
}

std::vector<double> CepstralLifter(int numCeps, double lifter) {
  std::vector<double> factor(numCeps, 1.0);
  // Zero or less turns liftering off and avoids dividing by it below. With lifter 22, coefficient
  // 11 is scaled by 1 + 11 * sin(pi / 2) = 12.
  if (lifter <= 0.0) return factor;
  for (int j = 1; j <= numCeps; ++j) {
    factor[j - 1] = 1.0 + lifter / 2.0 * std::sin(std::numbers::pi * j / lifter);
  }
  return factor;
}

std::vector<double> DctMatrix(int numCeps, int numChannels) {
  std::vector<double> dct(static_cast<size_t>(numCeps) * numChannels);
  const double norm = std::sqrt(2.0 / numChannels);
  // Starts at 1, so the constant basis vector is left out.
  for (int j = 1; j <= numCeps; ++j) {
    for (int k = 1; k <= numChannels; ++k) {
      dct[(j - 1) * numChannels + (k - 1)] =
          norm * std::cos(std::numbers::pi * j * (k - 0.5) / numChannels);
    }
  }
  return dct;
}

void NormaliseLogEnergy(float* rows, int numFrames, int stride, int col, double floorDb,
                        double scale) {
  if (numFrames <= 0) return;
  double maxE = rows[col];
  for (int t = 1; t < numFrames; ++t) maxE = std::max(maxE, double(rows[t * stride + col]));
  // Converts decibels to natural-log units: 50 dB is 11.51 below the maximum. With scale 0.1 the
  // loudest frame becomes 1 and anything at or under the floor -0.151.
  const double minE = maxE - floorDb * std::log(10.0) / 10.0;
  for (int t = 0; t < numFrames; ++t) {
    float& e = rows[t * stride + col];
    e = static_cast<float>(1.0 - (maxE - std::max(double(e), minE)) * scale);
  }
}

// Past either end the first or last row is repeated. For window 2 the denominator is 2 * (1 + 4) =
// 10, so a column rising by 1 per frame gives (1 * 2 + 2 * 4) / 10 = 1. The window must be at
// least 1, and the target columns must not overlap the source, which later frames still read.
void AddRegression(float* rows, int numFrames, int stride, int from, int count, int to,
                   int window) {
  double denominator = 0.0;
  for (int d = 1; d <= window; ++d) denominator += d * d;
  denominator *= 2.0;
  const auto row = [&](int t) { return rows + std::clamp(t, 0, numFrames - 1) * stride; };
  for (int t = 0; t < numFrames; ++t) {
    for (int j = 0; j < count; ++j) {
      double sum = 0.0;
      for (int d = 1; d <= window; ++d) sum += d * (row(t + d)[from + j] - row(t - d)[from + j]);
      rows[t * stride + to + j] = static_cast<float>(sum / denominator);
    }
  }
}

void SubtractMean(float* rows, int numFrames, int stride, int from, int count) {
  if (numFrames <= 0) return;
  for (int j = from; j < from + count; ++j) {
    double sum = 0.0;
    for (int t = 0; t < numFrames; ++t) sum += rows[t * stride + j];
    const double mean = sum / numFrames;
    for (int t = 0; t < numFrames; ++t) {
      rows[t * stride + j] = static_cast<float>(rows[t * stride + j] - mean);
    }
  }
}

}  // namespace mfcc

namespace {

int FftSizeFor(int frameLength) {
  int n = 2;
  while (n < frameLength) n *= 2;
  return n;
}

double FilterBankRate(const MfccOptions& o) {
  if (!o.integerSamplePeriod) return o.sampleRate;
  // The period is cut to whole units, which shifts the bin frequencies slightly: 22050 Hz gives
  // 453 units, hence a rate of about 22075.06 Hz.
  const double period = std::floor(1.0e7 / o.sampleRate);  // 100 ns units
  return 1.0e7 / period;
}

}  // namespace

MfccFrontEnd::MfccFrontEnd(const MfccOptions& options)
    : m_options(options),
      m_nFftSize(FftSizeFor(options.frameLength)),
      m_window(mfcc::HammingWindow(options.frameLength)),
      m_filterBank(options.numChannels, m_nFftSize, FilterBankRate(options)),
      m_dct(mfcc::DctMatrix(options.numCeps, options.numChannels)),
      m_lifter(mfcc::CepstralLifter(options.numCeps, options.cepLifter)),
      m_frame(options.frameLength),
      m_power(m_nFftSize / 2 + 1),
      m_logBank(options.numChannels) {
  // FFTW's planner is not thread-safe, unlike fftw_execute, so plans are created and destroyed
  // under this lock.
  FftwPlannerLock lock;
  m_fftIn = fftw_alloc_real(m_nFftSize);
  m_fftOut = reinterpret_cast<double*>(fftw_alloc_complex(m_nFftSize / 2 + 1));
  m_plan = fftw_plan_dft_r2c_1d(m_nFftSize, m_fftIn, reinterpret_cast<fftw_complex*>(m_fftOut),
                                FFTW_ESTIMATE);  // no timing runs: the same plan every time
  std::fill(m_fftIn, m_fftIn + m_nFftSize, 0.0);
}

MfccFrontEnd::~MfccFrontEnd() {
  FftwPlannerLock lock;
  fftw_destroy_plan(m_plan);
  fftw_free(m_fftOut);
  fftw_free(m_fftIn);
}

int MfccFrontEnd::NumFrames(long numSamples) const {
  if (numSamples < m_options.frameLength) return 0;
  // Trailing samples that do not fill a frame are ignored: with length 512 and shift 220, 1000
  // samples give 488 / 220 + 1 = 3 frames.
  return static_cast<int>((numSamples - m_options.frameLength) / m_options.frameShift + 1);
}

void MfccFrontEnd::ComputePowerSpectrum() {
  const int n = m_options.frameLength;
  std::copy(m_frame.begin(), m_frame.end(), m_fftIn);  // the rest stays zero
  std::fill(m_fftIn + n, m_fftIn + m_nFftSize, 0.0);
  fftw_execute(m_plan);
  for (int k = 0; k <= m_nFftSize / 2; ++k) {
    const double re = m_fftOut[2 * k], im = m_fftOut[2 * k + 1];
    m_power[k] = re * re + im * im;
  }
}

double MfccFrontEnd::ComputeLogFilterBank(const int16_t* frame, double* logBank) {
  const int n = m_options.frameLength;
  for (int i = 0; i < n; ++i) m_frame[i] = frame[i];
  if (m_options.zeroMeanSource) mfcc::RemoveDcOffset(m_frame.data(), n);
  double energy = 0.0;
  // Energy is taken after the offset removal but before pre-emphasis and windowing alter the
  // frame.
  for (int i = 0; i < n; ++i) energy += m_frame[i] * m_frame[i];
  mfcc::PreEmphasise(m_frame.data(), n, m_options.preemphCoeff);
  for (int i = 0; i < n; ++i) m_frame[i] *= m_window[i];
  ComputePowerSpectrum();
  m_filterBank.Compute(m_power.data(), logBank);
  // The floor of 1 keeps every log at 0 or above, even for an empty channel.
  for (int m = 0; m < m_options.numChannels; ++m) logBank[m] = std::log(std::max(logBank[m], 1.0));
  return energy;
}

void MfccFrontEnd::ComputeStatic(const int16_t* frame, float* out) {
  const double energy = ComputeLogFilterBank(frame, m_logBank.data());
  const int numChannels = m_options.numChannels;
  for (int j = 0; j < m_options.numCeps; ++j) {
    const double* basis = &m_dct[static_cast<size_t>(j) * numChannels];
    double c = 0.0;
    for (int m = 0; m < numChannels; ++m) c += basis[m] * m_logBank[m];
    out[j] = static_cast<float>(c * m_lifter[j]);
  }
  // HTK's smallest loggable value; a silent frame gets its "log zero".
  out[m_options.numCeps] =
      static_cast<float>(energy < 2.45e-308 ? mfcc::kLogZero : std::log(energy));
}

void MfccFrontEnd::NormaliseEnergy(float* rows, int numFrames) const {
  if (!m_options.normaliseEnergy) return;
  mfcc::NormaliseLogEnergy(rows, numFrames, Dim(), m_options.numCeps, m_options.silenceFloorDb,
                           m_options.energyScale);
}

void MfccFrontEnd::AddQualifiers(float* rows, int numFrames) const {
  const int numStatic = NumStatic(), dim = Dim();
  mfcc::AddRegression(rows, numFrames, dim, 0, numStatic, numStatic, m_options.deltaWindow);
  // Reads the columns the call above has just written, so this one must come second.
  mfcc::AddRegression(rows, numFrames, dim, numStatic, numStatic, 2 * numStatic,
                      m_options.accWindow);
  // Regression of a constant shift is zero, so the mean comes off the statics
  // alone and the order of these steps does not matter.
  if (m_options.subtractCepstralMean) {
    mfcc::SubtractMean(rows, numFrames, dim, 0, m_options.numCeps);
  }
}

int MfccFrontEnd::Compute(const int16_t* samples, long numSamples, float* out) {
  const int numFrames = NumFrames(numSamples);
  if (numFrames <= 0) return -1;
  for (int t = 0; t < numFrames; ++t) {
    ComputeStatic(samples + static_cast<long>(t) * m_options.frameShift, out + t * Dim());
  }
  // Must precede AddQualifiers, so that the energy regressions are computed from normalised
  // values.
  NormaliseEnergy(out, numFrames);
  AddQualifiers(out, numFrames);
  return numFrames;
}
