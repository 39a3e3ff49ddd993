/*
 * Wraps a pair of FFTW plans for real data of one length, packing the half spectrum into the same
 * n doubles as the signal. Init must succeed first; Forward and Backward then copy through the
 * table's own buffers, so one table cannot serve two threads at once.
 */
#include "engine/pitch/NUMfft.h"

#include <algorithm>
#include <cassert>

#include "engine/core/FftwPlanner.h"

NUMfft_Table_d::~NUMfft_Table_d() { Release(); }

bool NUMfft_Table_d::Init(int n) {
  Release();
  if (n < 1) return false;
  m_pSignal = fftw_alloc_real(static_cast<size_t>(n));
  m_pSpectrum = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
  if (!m_pSignal || !m_pSpectrum) {
    Release();
    return false;
  }
  {
    // FFTW's planner is not thread-safe. The scope closes before the failure path below, because
    // Release takes the lock itself.
    FftwPlannerLock lock;
    m_forward = fftw_plan_dft_r2c_1d(n, m_pSignal, m_pSpectrum, FFTW_ESTIMATE);
    m_backward =
        fftw_plan_dft_c2r_1d(n, m_pSpectrum, m_pSignal, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  if (!m_forward || !m_backward) {
    Release();
    return false;
  }
  m_n = n;
  return true;
}

void NUMfft_Table_d::Release() {
  if (m_forward || m_backward) {
    FftwPlannerLock lock;
    if (m_forward) fftw_destroy_plan(m_forward);
    if (m_backward) fftw_destroy_plan(m_backward);
  }
  m_forward = m_backward = nullptr;
  fftw_free(m_pSignal);
  fftw_free(m_pSpectrum);
  m_pSignal = nullptr;
  m_pSpectrum = nullptr;
  m_n = 0;
}

void NUMfft_Table_d::Forward(std::span<double> data) {
  assert(static_cast<int>(data.size()) == m_n);
  // One value is its own transform, and a table without plans returns here before its null buffers
  // are touched.
  if (m_n <= 1) return;
  std::copy(data.begin(), data.end(), m_pSignal);
  fftw_execute(m_forward);
  data[0] = m_pSpectrum[0][0];
  // For n = 6 the packed order is Re0, Re1, Im1, Re2, Im2, Re3; for n = 5 it ends at Im2.
  for (int k = 1; 2 * k < m_n; ++k) {
    data[2 * k - 1] = m_pSpectrum[k][0];
    data[2 * k] = m_pSpectrum[k][1];
  }
  if (m_n % 2 == 0) data[m_n - 1] = m_pSpectrum[m_n / 2][0];
}

void NUMfft_Table_d::Backward(std::span<double> data) {
  assert(static_cast<int>(data.size()) == m_n);
  if (m_n <= 1) return;
  m_pSpectrum[0][0] = data[0];
  m_pSpectrum[0][1] = 0.0;
  for (int k = 1; 2 * k < m_n; ++k) {
    m_pSpectrum[k][0] = data[2 * k - 1];
    m_pSpectrum[k][1] = data[2 * k];
  }
  if (m_n % 2 == 0) {
    m_pSpectrum[m_n / 2][0] = data[m_n - 1];
    m_pSpectrum[m_n / 2][1] = 0.0;
  }
  fftw_execute(m_backward);
  // FFTW does not normalise: Forward followed by Backward gives the input times n, so 8 points
  // come back 8 times as large.
  std::copy(m_pSignal, m_pSignal + m_n, data.begin());
}
