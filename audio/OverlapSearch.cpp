#include "OverlapSearch.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

fftw_complex* Complex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

// FFTW's planner is not thread-safe, and other libraries of the process plan
// under locks of their own. FFTW's own lock around every planner call keeps
// them all apart; it is installed while the library loads, before any thread
// of the process can be planning.
[[maybe_unused]] const bool g_plannerLocked = (fftw_make_planner_thread_safe(), true);

// The transform length for m samples of each side and overlaps from lo: the
// circular convolution wraps no product onto the overlaps searched when the
// length is at least 2m - lo.
int TransformSize(int m, int lo) {
  return static_cast<int>(std::bit_ceil(static_cast<unsigned>(std::max(2 * m - lo, 2))));
}

double* AllocReal(int size) {
  double* p = fftw_alloc_real(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// The peak above the threshold nearest to `half`, the smaller overlap of two
// as near; -1 without one.
int NearestPeak(const float* s, int lo, int hi, int half, float threshold) {
  auto isPeak = [&](int l) {
    return l >= lo && l <= hi && s[l] > s[l - 1] && s[l] > s[l + 1] && s[l] > threshold;
  };
  const int reach = std::max(half - lo, hi - half);
  for (int distance = 0; distance <= reach; ++distance) {
    if (isPeak(half - distance)) return half - distance;
    if (isPeak(half + distance)) return half + distance;
  }
  return -1;
}

}  // namespace

void OverlapSearch::FftwFree::operator()(double* p) const { fftw_free(p); }

void OverlapSearch::FftwDestroyPlan::operator()(fftw_plan_s* p) const { fftw_destroy_plan(p); }

OverlapSearch::OverlapSearch(const OverlapRange& range)
    : m_range(range),
      m_size(TransformSize(std::min(range.hi, kLagCap), range.lo)),
      m_products(std::min(range.hi, kLagCap) + 2),
      m_smoothed(m_products.size()),
      m_smoother(std::min(range.hi, kLagCap)) {
  m_signal.reset(AllocReal(2 * m_size));
  m_spectrum.reset(AllocReal(2 * m_size));
  m_product.reset(AllocReal(m_size + 2));
  m_convolution.reset(AllocReal(m_size));
  // Estimated, not measured: planning stays quick, and the sums are rounded
  // to integers, so the plan chosen never changes a result.
  m_forward.reset(fftw_plan_dft_1d(m_size, Complex(m_signal.get()), Complex(m_spectrum.get()), FFTW_FORWARD,
                                   FFTW_ESTIMATE));
  m_backward.reset(fftw_plan_dft_c2r_1d(m_size, Complex(m_product.get()), m_convolution.get(),
                                        FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
  if (!m_forward || !m_backward) throw std::bad_alloc();
}

OverlapSearch::~OverlapSearch() = default;

void OverlapSearch::Correlate(const short* f, const short* tail, int m, float* c) {
  // The tail reversed and the frame's head, as one complex signal: the
  // convolution of the two is the correlation, with the overlaps in order.
  double* z = m_signal.get();
  for (int k = 0; k < m; ++k) {
    z[2 * k] = tail[m - 1 - k];
    z[2 * k + 1] = f[k];
  }
  std::fill(z + 2 * m, z + 2 * m_size, 0.0);
  fftw_execute(m_forward.get());
  // With Z the spectrum of tail + i head, the product of the two spectra is
  // (Z[k]^2 - conj(Z[size - k])^2) / 4i; only k up to size / 2 is needed.
  const double* Z = m_spectrum.get();
  double* product = m_product.get();
  const int size = m_size;
  auto multiply = [&](int k, int k2) {
    const double ar = Z[2 * k], ai = Z[2 * k + 1];
    const double br = Z[2 * k2], bi = -Z[2 * k2 + 1];
    product[2 * k] = 0.5 * (ar * ai - br * bi);                    // (a^2 - b^2) / 4i
    product[2 * k + 1] = -0.25 * ((ar * ar - ai * ai) - (br * br - bi * bi));
  };
  multiply(0, 0);
  for (int k = 1; k <= size / 2; ++k) multiply(k, size - k);
  fftw_execute(m_backward.get());
  // m_convolution[l - 1] / size: the sum over the frame's first l samples
  // against the tail's last l, the overlap l. Dividing by a power of two is
  // exact; adding and taking away 1.5 x 2^52 rounds a double below 2^51 to
  // the nearest integer, which is the sum (the sums stay below 2^42).
  constexpr double kRound = 6755399441055744.0;
  const double scale = 1.0 / size;
  const double* sums = m_convolution.get();
  for (int l = m_range.lo; l <= m; ++l) {
    const double sum = (sums[l - 1] * scale + kRound) - kRound;
    c[l] = static_cast<float>(sum) / static_cast<float>(l);
  }
}

int OverlapSearch::Find(const short* f, int H, const short* a, int D) {
  const OverlapRange& r = m_range;
  int maxLag = std::min({D, r.hi, kLagCap});
  if (maxLag >= H) maxLag = H - 1;  // an overlap of the whole frame would not advance
  if (r.lo >= H) return H / 2;
  int d = D >= H / 2 ? H / 2 : 0;
  if (maxLag < r.lo) return d;

  float* c = m_products.data();
  float* s = m_smoothed.data();
  Correlate(f, a + (D - maxLag), maxLag, c);
  const float threshold = 0.75f * m_smoother.Smooth(c, s, r.lo, maxLag);
  s[r.lo - 1] = 0.0f;  // the overlaps next to the range count as 0
  s[maxLag + 1] = 0.0f;
  const int best = NearestPeak(s, r.lo, maxLag, r.half, threshold);
  if (best >= 0 && std::abs(r.half - best) < maxLag) d = best;
  return d;
}
