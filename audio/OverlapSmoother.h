// The smoothing of the speed change's overlap search: the mean products c of
// the overlaps lo to hi, smoothed over five overlaps one after the other,
//
//   s[l] = (s[l - 2] + s[l - 1] + c[l] + c[l + 1] + c[l + 2]) / 5,
//
// from the two values smoothed before and the next three unsmoothed ones,
// added in that order in single precision. At the ends only overlaps of the
// range are averaged: padding with zeros would pull a peak at the end
// inwards (the first frame, whose best place is the very end of the range,
// would land two samples off).
//
// Every value waits for the one before, so smoothing one value after the
// other is a chain of dependent additions and divisions. The middle of the
// range is therefore smoothed in kChains pieces side by side. Each piece but
// the first starts at least kLeadIn overlaps early from unsmoothed values,
// which the smoothing forgets by a factor of about 0.56 an overlap; a piece
// is kept only where its lead-in comes to the very values of the piece before
// (compared bit for bit), else it is smoothed again from them. The values are
// always those of smoothing one value after the other.
#pragma once

#include <vector>

class OverlapSmoother {
 public:
  static constexpr int kChains = 4;
  static constexpr int kLeadIn = 40;

  // For ranges of up to maxLags overlaps; throws std::bad_alloc.
  explicit OverlapSmoother(int maxLags);

  // Smooths c[lo] to c[hi] into s[lo] to s[hi] (lo >= 0, hi - lo < maxLags);
  // returns the largest smoothed value, at least 0.
  float Smooth(const float* c, float* s, int lo, int hi);

 private:
  // s[from] to s[to - 1], the middle of the range, lo + 2 <= from.
  void SmoothMiddle(const float* c, float* s, int from, int to);

  std::vector<float> m_chains;  // the values of the pieces smoothed side by side
};
