#include "OverlapSearch.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

fftw_complex* Complex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

// FFTW's planner is not thread-safe, and other libraries of the process plan
// under locks of their own. FFTW's own lock around every planner call keeps
// them all apart; it is installed while the library loads, before any thread
// of the process can be planning.
[[maybe_unused]] const bool g_plannerLocked = (fftw_make_planner_thread_safe(), true);

// The transform length for m samples of each side and overlaps from lo: the
// circular correlation wraps no product onto the overlaps searched when the
// length is at least 2m - lo.
int TransformSize(int m, int lo) { return static_cast<int>(std::bit_ceil(static_cast<unsigned>(std::max(2 * m - lo, 2)))); }

double* AllocReal(int size) {
  double* p = fftw_alloc_real(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// Smooths c[lo] to c[hi] in place over five overlaps, the earlier two already
// smoothed, and returns the largest smoothed value, at least 0. At the ends
// only overlaps of the range are averaged: padding with zeros would pull a
// peak at the end inwards (the first frame, whose best place is the very end
// of the range, would land two samples off). Each value depends on the one
// before, so this is a chain of dependent additions; the middle of the range
// is written out to keep it short.
float Smooth(float* c, int lo, int hi) {
  float peak = 0.0f;
  auto ends = [&](int l) {
    const int first = std::max(l - 2, lo);
    const int last = std::min(l + 2, hi);
    float sum = 0.0f;
    for (int k = first; k <= last; ++k) sum += c[k];
    c[l] = sum / static_cast<float>(last - first + 1);
    peak = std::max(peak, c[l]);
  };
  int l = lo;
  for (; l <= hi && l < lo + 2; ++l) ends(l);
  if (l + 2 <= hi) {
    float before2 = c[l - 2];  // kept in registers: the chain does not wait on memory
    float before1 = c[l - 1];
    for (; l + 2 <= hi; ++l) {
      const float smoothed = (before2 + before1 + c[l] + c[l + 1] + c[l + 2]) / 5.0f;
      c[l] = smoothed;
      peak = std::max(peak, smoothed);
      before2 = before1;
      before1 = smoothed;
    }
  }
  for (; l <= hi; ++l) ends(l);
  return peak;
}

}  // namespace

void OverlapSearch::FftwFree::operator()(double* p) const { fftw_free(p); }

void OverlapSearch::FftwDestroyPlan::operator()(fftw_plan_s* p) const { fftw_destroy_plan(p); }

OverlapSearch::OverlapSearch(const OverlapRange& range)
    : m_range(range), m_size(TransformSize(std::min(range.hi, kLagCap), range.lo)) {
  m_tail.reset(AllocReal(m_size));
  m_head.reset(AllocReal(m_size));
  m_tailSpectrum.reset(AllocReal(m_size + 2));
  m_headSpectrum.reset(AllocReal(m_size + 2));
  // Estimated, not measured: planning stays quick, and the sums are rounded
  // to integers, so the plan chosen never changes a result.
  m_forward.reset(fftw_plan_dft_r2c_1d(m_size, m_tail.get(), Complex(m_tailSpectrum.get()), FFTW_ESTIMATE));
  m_backward.reset(fftw_plan_dft_c2r_1d(m_size, Complex(m_tailSpectrum.get()), m_tail.get(),
                                        FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
  if (!m_forward || !m_backward) throw std::bad_alloc();
}

OverlapSearch::~OverlapSearch() = default;

void OverlapSearch::Correlate(const short* f, const short* tail, int m, float* c) {
  const int size = m_size;
  std::copy(tail, tail + m, m_tail.get());
  std::fill(m_tail.get() + m, m_tail.get() + size, 0.0);
  std::copy(f, f + m, m_head.get());
  std::fill(m_head.get() + m, m_head.get() + size, 0.0);
  fftw_execute(m_forward.get());
  fftw_execute_dft_r2c(m_forward.get(), m_head.get(), Complex(m_headSpectrum.get()));
  // tail spectrum x conjugate head spectrum: the correlation's spectrum
  double* x = m_tailSpectrum.get();
  const double* y = m_headSpectrum.get();
  for (int k = 0; k <= size; k += 2) {
    const double re = x[k] * y[k] + x[k + 1] * y[k + 1];
    const double im = x[k + 1] * y[k] - x[k] * y[k + 1];
    x[k] = re;
    x[k + 1] = im;
  }
  fftw_execute(m_backward.get());
  // m_tail[u] / size: the sum over the first m - u frame samples against the
  // tail from u on, that is the overlap l = m - u. Dividing by a power of two
  // is exact, and adding a half before truncating rounds to the integer.
  const double scale = 1.0 / size;
  for (int l = m_range.lo; l <= m; ++l) {
    const double sum = m_tail[m - l] * scale;
    const int64_t exact = static_cast<int64_t>(sum + (sum >= 0.0 ? 0.5 : -0.5));
    c[l + 2] = static_cast<float>(exact) / static_cast<float>(l);
  }
}

int OverlapSearch::Find(const short* f, int H, const short* a, int D) {
  const OverlapRange& r = m_range;
  int maxLag = std::min({D, r.hi, kLagCap});
  if (maxLag >= H) maxLag = H - 1;  // an overlap of the whole frame would not advance
  if (r.lo >= H) return H / 2;
  int d = D >= H / 2 ? H / 2 : 0;
  if (maxLag < r.lo) return d;

  // c[l + 2] holds the mean product at overlap l; the two overlaps on either
  // side of the range stay 0.
  std::array<float, kLagCap + 5> c{};
  Correlate(f, a + (D - maxLag), maxLag, c.data());
  const float peak = Smooth(c.data() + 2, r.lo, maxLag);
  const float threshold = 0.75f * peak;
  int best = -1;
  for (int l = r.lo; l <= maxLag; ++l) {
    const float* s = &c[l + 2];
    if (s[0] > s[-1] && s[0] > s[1] && s[0] > threshold &&
        (best < 0 || std::abs(r.half - l) < std::abs(r.half - best))) {
      best = l;
    }
  }
  if (best >= 0 && std::abs(r.half - best) < maxLag) d = best;
  return d;
}
