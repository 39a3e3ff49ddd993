#include "OverlapSmoother.h"

#include <algorithm>
#include <array>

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

// The overlaps each chain runs for a middle of `length` overlaps.
int ChainSteps(int length) {
  constexpr int kChains = OverlapSmoother::kChains;
  return (length + (kChains - 1) * OverlapSmoother::kLeadIn + kChains - 1) / kChains;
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

}  // namespace

OverlapSmoother::OverlapSmoother(int maxLags) : m_chains(kChains * ChainSteps(std::max(maxLags, 0))) {}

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
  const int steps = ChainSteps(length);
  // Piece j is [begin[j], begin[j + 1]); chain j runs the `steps` overlaps
  // that end there, the first from the values smoothed before it, the others
  // from unsmoothed ones.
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
      m_chains[j * steps + t] = v;
      before2[j] = before1[j];
      before1[j] = v;
    }
  }
  std::copy(m_chains.begin(), m_chains.begin() + steps, s + from);
  for (int j = 1; j < kChains; ++j) {
    const float* row = m_chains.data() + j * steps;
    const int lead = begin[j] - start[j];
    if (row[lead - 2] == s[begin[j] - 2] && row[lead - 1] == s[begin[j] - 1]) {
      std::copy(row + lead, row + steps, s + begin[j]);
    } else {
      SmoothRun(c, s, begin[j], begin[j + 1]);
    }
  }
}
