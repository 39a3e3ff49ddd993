// Real FFT of one length, planned once and reused for every transform of that
// length. The packing of the spectrum is the classic one of FFTPACK's real
// transforms: element 0 holds the sum of the samples, elements 2k - 1 and 2k
// the real and imaginary parts of frequency k (forward sign -1), and for an
// even length the last element the Nyquist term. Neither direction scales: a
// forward then a backward transform multiplies the data by n.
//
// A table is used by one thread at a time; tables of their own may transform
// on several threads at once.
#pragma once

#include <fftw3.h>

#include <span>

class NUMfft_Table_d {
 public:
  NUMfft_Table_d() = default;
  NUMfft_Table_d(const NUMfft_Table_d&) = delete;
  NUMfft_Table_d& operator=(const NUMfft_Table_d&) = delete;
  virtual ~NUMfft_Table_d();

  // Plans the transforms of n points; false for n < 1 or when FFTW cannot
  // plan. A table initialised before is released first.
  bool Init(int n);
  void Release();

  int GetSize() const { return m_n; }

  // In place on n values.
  void Forward(std::span<double> data);
  void Backward(std::span<double> data);

 private:
  int m_n = 0;
  double* m_pSignal = nullptr;          // n real values
  fftw_complex* m_pSpectrum = nullptr;  // n / 2 + 1 complex values
  fftw_plan m_forward = nullptr;
  fftw_plan m_backward = nullptr;
};
