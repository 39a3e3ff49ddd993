#include "audio/OverlapSearch.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/VectorLoops.h"

#ifdef PEMU_X86_VECTORS
#include <immintrin.h>
#endif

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

// peaks[l - lo] = 1 where s[l], lo <= l <= hi, is above both neighbours and
// the threshold, else 0: no branch, so that the loop is vectorised.
inline void MarkPeaks(const float* __restrict s, int lo, int hi, float threshold, unsigned char* __restrict peaks) {
  for (int l = lo; l <= hi; ++l) {
    peaks[l - lo] = (s[l] > s[l - 1]) & (s[l] > s[l + 1]) & (s[l] > threshold);
  }
}

#ifdef PEMU_X86_VECTORS
PEMU_AVX2 void MarkPeaksAvx2(const float* s, int lo, int hi, float threshold, unsigned char* peaks) {
  MarkPeaks(s, lo, hi, threshold, peaks);
}
#else
constexpr auto MarkPeaksAvx2 = MarkPeaks;
#endif

// The first of marks[from, to) that is set, else to; eight at a time.
int FirstMarked(const unsigned char* marks, int from, int to) {
  int i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= to; i += 8) {
      uint64_t word;
      std::memcpy(&word, marks + i, sizeof word);
      if (word) return i + std::countr_zero(word) / 8;
    }
  }
  for (; i < to; ++i) {
    if (marks[i]) return i;
  }
  return to;
}

// The last of marks[from, to) that is set, else from - 1; eight at a time.
int LastMarked(const unsigned char* marks, int from, int to) {
  int i = to;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i - 8 >= from; i -= 8) {
      uint64_t word;
      std::memcpy(&word, marks + i - 8, sizeof word);
      if (word) return i - 1 - std::countl_zero(word) / 8;
    }
  }
  for (; i > from; --i) {
    if (marks[i - 1]) return i - 1;
  }
  return from - 1;
}

// The peak above the threshold nearest to `half`, the smaller overlap of two
// as near; -1 without one. The nearest above half is looked for first, then
// the nearest below it no farther away.
int NearestPeak(const float* s, int lo, int hi, int half, float threshold, unsigned char* peaks) {
  (HasAvx2() ? MarkPeaksAvx2 : MarkPeaks)(s, lo, hi, threshold, peaks);
  const int count = hi - lo + 1, middle = half - lo;  // peaks[middle] is half's
  const int above = middle < count ? FirstMarked(peaks, std::max(middle, 0), count) : count;
  if (middle >= 0) {
    const int nearest = std::min(middle, count - 1);
    const int limit = above < count ? std::max(middle - (above - middle), 0) : 0;
    const int below = LastMarked(peaks, limit, nearest + 1);
    if (below >= limit) return below + lo;
  }
  return above < count ? above + lo : -1;
}

}  // namespace

void OverlapSearch::FftwFree::operator()(double* p) const { fftw_free(p); }

void OverlapSearch::FftwDestroyPlan::operator()(fftw_plan_s* p) const { fftw_destroy_plan(p); }

OverlapSearch::OverlapSearch(const OverlapRange& range)
    : m_range(range),
      m_size(TransformSize(std::min(range.hi, kLagCap), range.lo)),
      m_products(std::min(range.hi, kLagCap) + 2),
      m_smoothed(m_products.size()),
      m_peaks(m_products.size()),
      m_smoother(std::min(range.hi, kLagCap)) {
  const int half = m_size / 2;
  m_signal.reset(AllocReal(2 * m_size));
  m_spectrum.reset(AllocReal(2 * m_size));
  m_folded.reset(AllocReal(m_size));
  m_convolution.reset(AllocReal(m_size));
  m_twiddles.reset(AllocReal(m_size));
  std::fill(m_signal.get(), m_signal.get() + 2 * m_size, 0.0);
  for (int k = 0; k < half; ++k) {
    m_twiddles[2 * k] = std::cos(2 * M_PI * k / m_size);
    m_twiddles[2 * k + 1] = std::sin(2 * M_PI * k / m_size);
  }
  // Estimated, not measured: planning stays quick, and the sums are rounded
  // to integers, so the plan chosen never changes a result.
  m_forward.reset(fftw_plan_dft_1d(m_size, Complex(m_signal.get()), Complex(m_spectrum.get()), FFTW_FORWARD,
                                   FFTW_ESTIMATE));
  m_backward.reset(fftw_plan_dft_1d(half, Complex(m_folded.get()), Complex(m_convolution.get()), FFTW_BACKWARD,
                                    FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
  if (!m_forward || !m_backward) throw std::bad_alloc();
}

OverlapSearch::~OverlapSearch() = default;

namespace {

struct Cx {
  double re, im;
};

// The product of the spectra of tail and head at k, from Z, the spectrum of
// tail + i head: (Z[k]^2 - conj(Z[size - k])^2) / 4i, with k2 = size - k.
inline Cx SpectraProduct(const double* Z, int k, int k2) {
  const double ar = Z[2 * k], ai = Z[2 * k + 1];
  const double br = Z[2 * k2], bi = -Z[2 * k2 + 1];
  return {0.5 * (ar * ai - br * bi), -0.25 * ((ar * ar - ai * ai) - (br * br - bi * bi))};
}

// A real signal's half spectrum P folded into the spectrum of half length
// whose inverse is the signal's even samples + i its odd ones:
// Y[k] = (P[k] + conj P[half - k]) + i (P[k] - conj P[half - k]) w, w = e^(2 pi i k / size).
inline void Fold(Cx p, Cx q, const double* w, double* y) {
  const double er = p.re + q.re, ei = p.im - q.im;
  const double dr = p.re - q.re, di = p.im + q.im;
  const double orr = dr * w[0] - di * w[1], oi = dr * w[1] + di * w[0];
  y[0] = er - oi;
  y[1] = ei + orr;
}

// The product of the spectra of tail and head, from Z, the spectrum of
// tail + i head, folded for the inverse of half length.
void FoldProduct(const double* Z, const double* w, int size, double* y) {
  const int half = size / 2;
  {
    const Cx p = SpectraProduct(Z, 0, 0), q = SpectraProduct(Z, half, half);
    Fold(p, q, w, y);
  }
  for (int k = 1; k < half - k; ++k) {
    const Cx p = SpectraProduct(Z, k, size - k), q = SpectraProduct(Z, half - k, half + k);
    Fold(p, q, w + 2 * k, y + 2 * k);
    Fold(q, p, w + 2 * (half - k), y + 2 * (half - k));
  }
  if (half % 2 == 0 && half > 0) {
    const int k = half / 2;
    const Cx p = SpectraProduct(Z, k, size - k);
    Fold(p, p, w + 2 * k, y + 2 * k);
  }
}

// The tail reversed and the frame's head, m samples each, as one complex
// signal z.
void Pack(const short* f, const short* tail, int m, double* z) {
  for (int k = 0; k < m; ++k) {
    z[2 * k] = tail[m - 1 - k];
    z[2 * k + 1] = f[k];
  }
}

// c[l] = sums[l - 1] / size / l, l from lo to m. Dividing by a power of two
// is exact; adding and taking away 1.5 x 2^52 rounds a double below 2^51 to
// the nearest integer, which is the sum (the sums stay below 2^42).
inline void MeanProducts(const double* sums, int size, int lo, int m, float* c) {
  constexpr double kRound = 6755399441055744.0;
  const double scale = 1.0 / size;
  for (int l = lo; l <= m; ++l) {
    const double sum = (sums[l - 1] * scale + kRound) - kRound;
    c[l] = static_cast<float>(sum) / static_cast<float>(l);
  }
}

#ifdef PEMU_X86_VECTORS
// The same loops with AVX2, four doubles at a time, on processors that have
// it. Every sum is still rounded to the same integer, and the means are
// divided as above, so the results are the same.
PEMU_AVX2 void PackAvx2(const short* f, const short* tail, int m, double* z) {
  int k = 0;
  for (; k + 4 <= m; k += 4) {
    const __m256d head = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + k))));
    const __m256d back = _mm256_cvtepi32_pd(
        _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tail + m - 4 - k))));
    const __m256d t = _mm256_permute4x64_pd(back, 0x1b);  // reversed
    const __m256d lo = _mm256_unpacklo_pd(t, head), hi = _mm256_unpackhi_pd(t, head);
    _mm256_storeu_pd(z + 2 * k, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(z + 2 * k + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  for (; k < m; ++k) {
    z[2 * k] = tail[m - 1 - k];
    z[2 * k + 1] = f[k];
  }
}

// Two complex values per vector, re/im interleaved.
PEMU_AVX2 inline __m256d SwapHalves(__m256d v) { return _mm256_permute2f128_pd(v, v, 1); }

// Swaps the real and imaginary parts of both values.
PEMU_AVX2 inline __m256d Swapped(__m256d v) { return _mm256_permute_pd(v, 0x5); }

// (x.re / 2, (x.im - x.re) / 4) from halves h = (x.im / 2) and the squares'
// part s with x.re = s.re - s.im, for both values.
PEMU_AVX2 inline __m256d OverFourI(__m256d h, __m256d s) {
  return _mm256_blend_pd(_mm256_mul_pd(h, _mm256_set1_pd(0.5)),
                         _mm256_mul_pd(_mm256_hsub_pd(s, s), _mm256_set1_pd(-0.25)), 0xa);
}

// Folded values for k, k + 1 and half - k, half - k - 1 at once, from
// a = Z[k, k + 1], b = Z[size - k, size - k - 1], c = Z[half - k, half - k - 1],
// d = Z[half + k, half + k + 1] and w = e^(2 pi i k / size) for k, k + 1.
// With p = P[k] = (a^2 - conj b^2) / 4i and conj P[half - k] = (d^2 - conj c^2) / 4i,
// E = p + conj P[half - k] and G = (p - conj P[half - k]) w give
// Y[k] = E + i G and Y[half - k] = conj(E - i G).
PEMU_AVX2 inline void FoldPairs(__m256d a, __m256d b, __m256d c, __m256d d, __m256d w, __m256d& low,
                                __m256d& high) {
  const __m256d ab = _mm256_sub_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
  const __m256d abCross = _mm256_add_pd(_mm256_mul_pd(a, Swapped(a)), _mm256_mul_pd(b, Swapped(b)));
  const __m256d dc = _mm256_sub_pd(_mm256_mul_pd(d, d), _mm256_mul_pd(c, c));
  const __m256d dcCross = _mm256_add_pd(_mm256_mul_pd(d, Swapped(d)), _mm256_mul_pd(c, Swapped(c)));
  const __m256d e = OverFourI(_mm256_add_pd(abCross, dcCross), _mm256_add_pd(ab, dc));
  const __m256d diff = OverFourI(_mm256_sub_pd(abCross, dcCross), _mm256_sub_pd(ab, dc));
  const __m256d g = _mm256_addsub_pd(_mm256_mul_pd(diff, _mm256_movedup_pd(w)),
                                     _mm256_mul_pd(Swapped(diff), _mm256_permute_pd(w, 0xf)));
  const __m256d ig = _mm256_mul_pd(Swapped(g), _mm256_setr_pd(-1.0, 1.0, -1.0, 1.0));
  low = _mm256_add_pd(e, ig);
  high = _mm256_mul_pd(_mm256_sub_pd(e, ig), _mm256_setr_pd(1.0, -1.0, 1.0, -1.0));
}

PEMU_AVX2 void FoldProductAvx2(const double* Z, const double* w, int size, double* y) {
  const int half = size / 2;
  if (half < 8) {
    FoldProduct(Z, w, size, y);
    return;
  }
  {
    const Cx p = SpectraProduct(Z, 0, 0), q = SpectraProduct(Z, half, half);
    Fold(p, q, w, y);
  }
  // Pairs k, k + 1 from 1 and half - k, half - k - 1, meeting in the middle.
  int k = 1;
  for (; k + 1 < half - k - 1; k += 2) {
    __m256d low, high;
    FoldPairs(_mm256_loadu_pd(Z + 2 * k), SwapHalves(_mm256_loadu_pd(Z + 2 * (size - k - 1))),
              SwapHalves(_mm256_loadu_pd(Z + 2 * (half - k - 1))), _mm256_loadu_pd(Z + 2 * (half + k)),
              _mm256_loadu_pd(w + 2 * k), low, high);
    _mm256_storeu_pd(y + 2 * k, low);
    _mm256_storeu_pd(y + 2 * (half - k - 1), SwapHalves(high));
  }
  for (; k < half - k; ++k) {
    const Cx p = SpectraProduct(Z, k, size - k), q = SpectraProduct(Z, half - k, half + k);
    Fold(p, q, w + 2 * k, y + 2 * k);
    Fold(q, p, w + 2 * (half - k), y + 2 * (half - k));
  }
  if (half % 2 == 0) {
    const int m = half / 2;
    const Cx p = SpectraProduct(Z, m, size - m);
    Fold(p, p, w + 2 * m, y + 2 * m);
  }
}

PEMU_AVX2 void MeanProductsAvx2(const double* sums, int size, int lo, int m, float* c) {
  MeanProducts(sums, size, lo, m, c);
}
#else
constexpr auto PackAvx2 = Pack;
constexpr auto FoldProductAvx2 = FoldProduct;
constexpr auto MeanProductsAvx2 = MeanProducts;
#endif

}  // namespace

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
  const int best = NearestPeak(s, r.lo, maxLag, r.half, threshold, m_peaks.data());
  if (best >= 0 && std::abs(r.half - best) < maxLag) d = best;
  return d;
}

void OverlapSearch::Correlate(const short* f, const short* tail, int m, float* c) {
  // The tail reversed and the frame's head, as one complex signal: the
  // convolution of the two is the correlation, with the overlaps in order.
  // Beyond 2m the signal stays zero from the searches before.
  double* z = m_signal.get();
  const bool avx2 = HasAvx2();
  if (avx2) {
    PackAvx2(f, tail, m, z);
  } else {
    Pack(f, tail, m, z);
  }
  if (2 * m < m_zeroFrom) std::fill(z + 2 * m, z + m_zeroFrom, 0.0);
  m_zeroFrom = 2 * m;
  fftw_execute(m_forward.get());
  // The convolution is real: its transform, the product of the two sides'
  // spectra, is inverted as one of half the length, folded from pairs k and
  // half - k of the product, whose output are the sums in order.
  if (avx2) {
    FoldProductAvx2(m_spectrum.get(), m_twiddles.get(), m_size, m_folded.get());
  } else {
    FoldProduct(m_spectrum.get(), m_twiddles.get(), m_size, m_folded.get());
  }
  fftw_execute(m_backward.get());
  // m_convolution[l - 1] / size: the sum over the frame's first l samples
  // against the tail's last l, the overlap l.
  if (avx2) {
    MeanProductsAvx2(m_convolution.get(), m_size, m_range.lo, m, c);
  } else {
    MeanProducts(m_convolution.get(), m_size, m_range.lo, m, c);
  }
}
