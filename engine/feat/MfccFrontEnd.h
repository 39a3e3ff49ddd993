// Mel-frequency cepstral features with log energy, deltas and accelerations,
// following the HTK Book's definitions (target kind MFCC_E_D_A_Z). Per frame:
//
//   remove the frame's mean -> raw energy -> pre-emphasis -> Hamming window
//   -> power spectrum -> mel filter bank -> log (floored at 1) -> DCT to
//   c1..cN -> lifter
//
// and over the utterance: log-energy normalisation, regression deltas and
// accelerations (edge frames replicated), cepstral mean subtraction. Each
// frame row holds c1..cN, E, their deltas, then their accelerations.
//
// The window, filter bank, DCT matrix and lifter are computed once, when the
// front end is built; computing a frame allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/feat/MelFilterBank.h"
#include "platform/base/SampleRate.h"

struct fftw_plan_s;

struct MfccOptions {
  double sampleRate = pemu::kSampleRate;  // Hz
  int frameLength = 551;        // samples per analysis window
  int frameShift = 220;         // samples between window starts
  bool zeroMeanSource = true;   // remove each frame's DC offset first
  double preemphCoeff = 0.95;
  int numChannels = 26;     // mel filter-bank channels
  int numCeps = 12;         // c1..cN; c0 is not kept
  double cepLifter = 22.0;  // sinusoidal lifter length; 0 = none
  // HTK places the filter bank with the sample period in whole 100 ns units
  // (453 for 22050 Hz, i.e. 22075 Hz); the models were trained that way.
  bool integerSamplePeriod = true;
  bool normaliseEnergy = true;   // scale log energy against the utterance's loudest frame
  double silenceFloorDb = 50.0;  // ... flooring it this far below the loudest frame
  double energyScale = 0.1;
  int deltaWindow = 2;               // regression half-width for deltas
  int accWindow = 2;                 // ... and for accelerations
  bool subtractCepstralMean = true;  // zero mean c1..cN over the utterance

  bool operator==(const MfccOptions&) const = default;
};

// The per-concept steps, usable on their own.
namespace mfcc {

constexpr double kLogZero = -1.0e10;  // log of a zero energy, as HTK writes it

void RemoveDcOffset(double* x, int n);
// x[i] -= k * x[i - 1], from the end; the first sample is scaled by 1 - k.
void PreEmphasise(double* x, int n, double k);
std::vector<double> HammingWindow(int n);
// Factor of c1..cN: 1 + L / 2 * sin(pi * j / L).
std::vector<double> CepstralLifter(int numCeps, double lifter);
// Row j - 1 maps log channel energies to cj: sqrt(2 / C) cos(pi j (k - 0.5) / C).
std::vector<double> DctMatrix(int numCeps, int numChannels);

// In a frame-major matrix of numFrames rows of `stride` floats:
// column `col` is log energy; each value becomes
// 1 - (Emax - max(E, Emax - floorDb ln(10) / 10)) * scale.
void NormaliseLogEnergy(float* rows, int numFrames, int stride, int col, double floorDb,
                        double scale);
// Columns [to, to + count) become the regression of columns [from, from + count)
// over +-window frames: sum t (x[i + t] - x[i - t]) / (2 sum t^2), with the
// first and last frames repeated past the ends.
void AddRegression(float* rows, int numFrames, int stride, int from, int count, int to, int window);
// Subtracts each of columns [from, from + count) by its mean over the frames.
void SubtractMean(float* rows, int numFrames, int stride, int from, int count);

}  // namespace mfcc

class MfccFrontEnd {
 public:
  explicit MfccFrontEnd(const MfccOptions& options = MfccOptions());
  ~MfccFrontEnd();
  MfccFrontEnd(const MfccFrontEnd&) = delete;
  MfccFrontEnd& operator=(const MfccFrontEnd&) = delete;

  const MfccOptions& GetOptions() const { return m_options; }
  const MelFilterBank& GetFilterBank() const { return m_filterBank; }
  int NumStatic() const { return m_options.numCeps + 1; }  // c1..cN and E
  int Dim() const { return 3 * NumStatic(); }
  // Whole frames in numSamples samples; 0 when shorter than one frame.
  int NumFrames(long numSamples) const;

  // Log filter-bank energies of one frame of frameLength samples; returns the
  // frame's raw energy (after mean removal, before pre-emphasis).
  double ComputeLogFilterBank(const int16_t* frame, double* logBank);
  // c1..cN and log raw energy of one frame into out[0 .. NumStatic()).
  void ComputeStatic(const int16_t* frame, float* out);
  // The utterance-level steps over rows of Dim() floats whose statics are
  // set: log-energy normalisation (when configured), then the rest.
  void NormaliseEnergy(float* rows, int numFrames) const;
  void AddQualifiers(float* rows, int numFrames) const;  // deltas, accelerations, mean
  // All of it: NumFrames(numSamples) rows of Dim() floats into out. Returns
  // the frame count, or -1 when the recording is shorter than one frame.
  int Compute(const int16_t* samples, long numSamples, float* out);

 private:
  void ComputePowerSpectrum();  // m_frame -> m_power

  MfccOptions m_options;
  int m_nFftSize;
  std::vector<double> m_window;
  MelFilterBank m_filterBank;
  std::vector<double> m_dct;  // numCeps x numChannels
  std::vector<double> m_lifter;
  // Scratch for one frame.
  std::vector<double> m_frame;
  std::vector<double> m_power;
  std::vector<double> m_logBank;
  double* m_fftIn = nullptr;
  double* m_fftOut = nullptr;  // fftSize / 2 + 1 interleaved (re, im) pairs
  fftw_plan_s* m_plan = nullptr;
};
