#include "OverlapSearch.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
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
// circular correlation wraps no product onto the overlaps searched when the
// length is at least 2m - lo.
int TransformSize(int m, int lo) { return static_cast<int>(std::bit_ceil(static_cast<unsigned>(std::max(2 * m - lo, 2)))); }

double* AllocReal(int size) {
  double* p = fftw_alloc_real(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// The smoothing of the mean products c over five overlaps, into s:
//   s[l] = (s[l - 2] + s[l - 1] + c[l] + c[l + 1] + c[l + 2]) / 5,
// added in that order, from the two values smoothed before and the next
// three unsmoothed ones. At the ends only overlaps of the range are averaged:
// padding with zeros would pull a peak at the end inwards (the first frame,
// whose best place is the very end of the range, would land two samples off).
float SmoothedEnd(const float* c, const float* s, int l, int lo, int hi) {
  const int first = std::max(l - 2, lo);
  const int last = std::min(l + 2, hi);
  float sum = 0.0f;
  for (int k = first; k <= last; ++k) sum += k < l ? s[k] : c[k];
  return sum / static_cast<float>(last - first + 1);
}

inline float Smoothed(float before2, float before1, const float* c, int l) {
  return (before2 + before1 + c[l] + c[l + 1] + c[l + 2]) / 5.0f;
}

// s[from] to s[to - 1], one after the other, from s[from - 2] and s[from - 1].
void SmoothRun(const float* c, float* s, int from, int to) {
  float before2 = s[from - 2];
  float before1 = s[from - 1];
  for (int l = from; l < to; ++l) {
    s[l] = Smoothed(before2, before1, c, l);
    before2 = before1;
    before1 = s[l];
  }
}

// Every smoothed value waits for the one before, so one run is a chain of
// dependent additions and divisions. The middle of the range is therefore cut
// into kChains pieces smoothed side by side. Each piece but the first starts
// at least kLeadIn overlaps early from unsmoothed values, which the smoothing
// forgets by a factor of about 0.56 an overlap; where that lead-in has not
// come to the very values of the piece before (compared bit for bit), the
// piece is smoothed again from them. The values are always those of one run.
constexpr int kChains = 4;
constexpr int kLeadIn = 40;

// The overlaps each chain runs for a middle of `length` overlaps.
int ChainSteps(int length) { return (length + (kChains - 1) * kLeadIn + kChains - 1) / kChains; }

void SmoothMiddle(const float* c, float* s, int from, int to, std::vector<float>& rows) {
  const int length = to - from;
  if (length < kChains * kLeadIn) {
    SmoothRun(c, s, from, to);
    return;
  }
  const int steps = ChainSteps(length);
  // Piece j is [begin[j], begin[j + 1]); chain j runs the `steps` overlaps
  // that end there.
  std::array<int, kChains + 1> begin;
  begin[0] = from;
  begin[1] = from + steps;
  for (int j = 2; j <= kChains; ++j) begin[j] = begin[1] + (to - begin[1]) * (j - 1) / (kChains - 1);
  std::array<int, kChains> start;
  std::array<float, kChains> before2, before1;
  for (int j = 0; j < kChains; ++j) {
    start[j] = begin[j + 1] - steps;
    before2[j] = j == 0 ? s[from - 2] : c[start[j] - 2];
    before1[j] = j == 0 ? s[from - 1] : c[start[j] - 1];
  }
  for (int t = 0; t < steps; ++t) {
    for (int j = 0; j < kChains; ++j) {
      const float v = Smoothed(before2[j], before1[j], c, start[j] + t);
      rows[j * steps + t] = v;
      before2[j] = before1[j];
      before1[j] = v;
    }
  }
  std::copy(rows.begin(), rows.begin() + steps, s + from);
  for (int j = 1; j < kChains; ++j) {
    const float* row = rows.data() + j * steps;
    const int lead = begin[j] - start[j];
    if (row[lead - 2] == s[begin[j] - 2] && row[lead - 1] == s[begin[j] - 1]) {
      std::copy(row + lead, row + steps, s + begin[j]);
    } else {
      SmoothRun(c, s, begin[j], begin[j + 1]);
    }
  }
}

// The largest of s[lo] to s[hi], at least 0, kept in four running maxima
// so that no comparison waits on the one before.
float Largest(const float* s, int lo, int hi) {
  std::array<float, 4> peak{};
  int l = lo;
  for (; l + 3 <= hi; l += 4) {
    for (int q = 0; q < 4; ++q) peak[q] = std::max(peak[q], s[l + q]);
  }
  for (; l <= hi; ++l) peak[0] = std::max(peak[0], s[l]);
  return std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
}

// Smooths c[lo] to c[hi] into s[lo] to s[hi]; returns the largest smoothed
// value, at least 0.
float Smooth(const float* c, float* s, int lo, int hi, std::vector<float>& rows) {
  int l = lo;
  for (; l <= hi && l < lo + 2; ++l) s[l] = SmoothedEnd(c, s, l, lo, hi);
  if (l + 2 <= hi) {
    SmoothMiddle(c, s, l, hi - 1, rows);
    l = hi - 1;
  }
  for (; l <= hi; ++l) s[l] = SmoothedEnd(c, s, l, lo, hi);
  return Largest(s, lo, hi);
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
    : m_range(range), m_size(TransformSize(std::min(range.hi, kLagCap), range.lo)) {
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
  const int lags = std::min(range.hi, kLagCap);
  m_products.resize(lags + 2);
  m_smoothed.resize(lags + 2);
  m_chains.resize(kChains * ChainSteps(lags));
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
  // the nearest integer, which is the sum.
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
  const float threshold = 0.75f * Smooth(c, s, r.lo, maxLag, m_chains);
  s[r.lo - 1] = 0.0f;  // the overlaps next to the range count as 0
  s[maxLag + 1] = 0.0f;
  const int best = NearestPeak(s, r.lo, maxLag, r.half, threshold);
  if (best >= 0 && std::abs(r.half - best) < maxLag) d = best;
  return d;
}
