#include "audio/OverlapSmoother.h"

#include <algorithm>
#include <array>

#include "audio/VectorLoops.h"

#ifdef PEMU_X86_VECTORS
#include <immintrin.h>
#endif

namespace {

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

// The overlaps each of `chains` chains runs for a middle of `length` overlaps.
int ChainSteps(int length, int chains = OverlapSmoother::kChains) {
  return (length + (chains - 1) * OverlapSmoother::kLeadIn + chains - 1) / chains;
}

// Piece j of the middle [from, to) is [begin[j], begin[j + 1]); chain j runs
// the `steps` overlaps that end there, from start[j].
template <int kCount>
struct Pieces {
  int steps;
  std::array<int, kCount + 1> begin;
  std::array<int, kCount> start;

  Pieces(int from, int to) : steps(ChainSteps(to - from, kCount)) {
    begin[0] = from;
    begin[1] = from + steps;
    for (int j = 2; j <= kCount; ++j) begin[j] = begin[1] + (to - begin[1]) * (j - 1) / (kCount - 1);
    for (int j = 0; j < kCount; ++j) start[j] = begin[j + 1] - steps;
  }
};

// Writes the chains' values, chain j's step t at rows[t * stride + j], into
// s: the first piece as it is, every other one where its lead-in came to
// the very values of the piece before, else smoothed again from them.
template <int kCount>
void TakePieces(const Pieces<kCount>& p, const float* rows, int stride, const float* c, float* s) {
  for (int t = 0; t < p.steps; ++t) s[p.begin[0] + t] = rows[t * stride];
  for (int j = 1; j < kCount; ++j) {
    const int lead = p.begin[j] - p.start[j];
    if (rows[(lead - 2) * stride + j] == s[p.begin[j] - 2] && rows[(lead - 1) * stride + j] == s[p.begin[j] - 1]) {
      for (int t = lead; t < p.steps; ++t) s[p.start[j] + t] = rows[t * stride + j];
    } else {
      SmoothRun(c, s, p.begin[j], p.begin[j + 1]);
    }
  }
}

#ifdef PEMU_X86_VECTORS
// Sixteen chains side by side in two vectors of eight, each step of every
// chain the same additions and division as above.
constexpr int kWideChains = 16;

PEMU_AVX2 void SmoothWide(const float* c, float* s, int from, int to, float* rows) {
  const Pieces<kWideChains> p(from, to);
  __m256i at[2];
  __m256 before2[2], before1[2], c0[2], c1[2];
  for (int h = 0; h < 2; ++h) {
    at[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.start.data() + 8 * h));
    before2[h] = _mm256_i32gather_ps(c - 2, at[h], 4);
    before1[h] = _mm256_i32gather_ps(c - 1, at[h], 4);
    c0[h] = _mm256_i32gather_ps(c, at[h], 4);
    c1[h] = _mm256_i32gather_ps(c + 1, at[h], 4);
  }
  // The first chain starts from the values smoothed before the middle.
  before2[0] = _mm256_blend_ps(before2[0], _mm256_set1_ps(s[from - 2]), 1);
  before1[0] = _mm256_blend_ps(before1[0], _mm256_set1_ps(s[from - 1]), 1);
  const __m256 five = _mm256_set1_ps(5.0f);
  for (int t = 0; t < p.steps; ++t) {
    for (int h = 0; h < 2; ++h) {
      const __m256 c2 = _mm256_i32gather_ps(c + t + 2, at[h], 4);
      const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(before2[h], before1[h]), c0[h]), c1[h]), c2);
      const __m256 v = _mm256_div_ps(sum, five);
      _mm256_storeu_ps(rows + t * kWideChains + 8 * h, v);
      before2[h] = before1[h];
      before1[h] = v;
      c0[h] = c1[h];
      c1[h] = c2;
    }
  }
  TakePieces(p, rows, kWideChains, c, s);
}
#endif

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

}  // namespace

OverlapSmoother::OverlapSmoother(int maxLags) {
  const int lags = std::max(maxLags, 0);
  size_t size = kChains * ChainSteps(lags);
#ifdef PEMU_X86_VECTORS
  size = std::max<size_t>(size, kWideChains * ChainSteps(lags, kWideChains));
#endif
  m_chains.resize(size);
}

float OverlapSmoother::Smooth(const float* c, float* s, int lo, int hi) {
  int l = lo;
  for (; l <= hi && l < lo + 2; ++l) s[l] = SmoothedEnd(c, s, l, lo, hi);
  if (l + 2 <= hi) {
    SmoothMiddle(c, s, l, hi - 1);
    l = hi - 1;
  }
  for (; l <= hi; ++l) s[l] = SmoothedEnd(c, s, l, lo, hi);
  return Largest(s, lo, hi);
}

void OverlapSmoother::SmoothMiddle(const float* c, float* s, int from, int to) {
  const int length = to - from;
  if (length < kChains * kLeadIn) {
    SmoothRun(c, s, from, to);
    return;
  }
#ifdef PEMU_X86_VECTORS
  if (HasAvx2()) {
    SmoothWide(c, s, from, to, m_chains.data());
    return;
  }
#endif
  const Pieces<kChains> p(from, to);
  std::array<float, kChains> before2, before1;
  for (int j = 0; j < kChains; ++j) {
    before2[j] = j == 0 ? s[from - 2] : c[p.start[j] - 2];
    before1[j] = j == 0 ? s[from - 1] : c[p.start[j] - 1];
  }
  for (int t = 0; t < p.steps; ++t) {
    for (int j = 0; j < kChains; ++j) {
      const float v = Smoothed(before2[j], before1[j], c, p.start[j] + t);
      m_chains[t * kChains + j] = v;
      before2[j] = before1[j];
      before1[j] = v;
    }
  }
  TakePieces(p, m_chains.data(), kChains, c, s);
}
