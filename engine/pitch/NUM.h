// The pitch tracker's numerical toolkit: arrays addressed from a chosen lower
// index, windowed-sinc interpolation of a sampled function, refinement of a
// sampled maximum, Brent's one-dimensional minimisation and the machine
// parameters of double arithmetic. The real FFT is in NUMfft.h.
//
// Sampled functions are passed as spans whose element 0 is point 1: positions
// are counted from 1, as the tracker counts its lags and frames.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

// Whether lo..hi is a non-empty index range whose count fits a 32-bit count.
inline bool NUMrangeFits(long lo, long hi) {
  return hi >= lo && static_cast<unsigned long>(hi) - static_cast<unsigned long>(lo) < INT32_MAX;
}

// A zero-filled vector addressed lo..hi, lo possibly negative. It stays empty
// (the null vector) when the range does not fit.
template <typename T>
class NUMvector {
 public:
  NUMvector() = default;
  NUMvector(long lo, long hi) {
    if (!NUMrangeFits(lo, hi)) return;
    m_lo = lo;
    m_data.assign(static_cast<size_t>(hi - lo) + 1, T{});
  }

  bool empty() const { return m_data.empty(); }
  long lo() const { return m_lo; }
  long hi() const { return m_lo + static_cast<long>(m_data.size()) - 1; }
  T& operator[](long i) { return m_data[static_cast<size_t>(i - m_lo)]; }
  const T& operator[](long i) const { return m_data[static_cast<size_t>(i - m_lo)]; }

  // Elements lo..hi; element 0 of the span is element lo.
  std::span<T> all() { return m_data; }
  std::span<const T> all() const { return m_data; }

 private:
  long m_lo = 1;
  std::vector<T> m_data;
};

// A matrix with rows rowLo..rowHi and columns colLo..colHi in one contiguous
// block, value-initialised. Empty when either range is empty or too large.
template <typename T>
class NUMmatrix {
 public:
  NUMmatrix() = default;
  NUMmatrix(long rowLo, long rowHi, long colLo, long colHi) {
    if (!NUMrangeFits(rowLo, rowHi) || !NUMrangeFits(colLo, colHi)) return;
    m_rowLo = rowLo;
    m_colLo = colLo;
    m_cols = colHi - colLo + 1;
    m_data.assign(static_cast<size_t>(rowHi - rowLo + 1) * static_cast<size_t>(m_cols), T{});
  }

  bool empty() const { return m_data.empty(); }
  T& operator()(long row, long col) { return m_data[Offset(row, col)]; }
  const T& operator()(long row, long col) const { return m_data[Offset(row, col)]; }
  void Fill(const T& value) { m_data.assign(m_data.size(), value); }

 private:
  size_t Offset(long row, long col) const {
    return static_cast<size_t>(row - m_rowLo) * static_cast<size_t>(m_cols) +
           static_cast<size_t>(col - m_colLo);
  }

  long m_rowLo = 1, m_colLo = 1, m_cols = 0;
  std::vector<T> m_data;
};

// Windowed-sinc interpolation of y (points 1..n) at position x with up to
// maxDepth points on each side. Outside 1..n the nearest end point; at an
// integer position the point itself. The depth shrinks near the ends; depth 1
// is linear and depth 2 cubic interpolation, greater depths weigh each point
// by sinc times a raised cosine that reaches zero one point beyond the
// outermost point used. An empty y gives +infinity.
double NUMinterpolateSinc(std::span<const double> y, double x, int maxDepth);

// How NUMimproveMaximum refines a sampled maximum: not at all, by a parabola
// through the three points, or by maximising the sinc interpolation of depth
// 70 or 700.
enum class NUMpeakInterpolation { kNone, kParabolic, kSinc70, kSinc700 };

// Refines the local maximum of y (points 1..n) at point `index`; returns the
// refined value and stores its real position in `position`. At or beyond an
// end the end point itself.
double NUMimproveMaximum(std::span<const double> y, int index, NUMpeakInterpolation kind,
                         double& position);

// Brent's minimisation of f over [a, b] (a < b) by golden-section and parabolic
// steps, to within sqrt(epsilon) * |x| + tolerance / 3, at most 60 steps.
// Returns the abscissa of the minimum and stores f there in `minimum`.
double NUMminimizeBrent(const std::function<double(double)>& f, double a, double b,
                        double tolerance, double& minimum);

// A machine parameter of double arithmetic, named as LAPACK's DLAMCH names
// them; the first letter decides, in either case: "Base", "Number of digits in
// mantissa", "Minimum exponent", "Largest exponent", "Rounding mode",
// "Precision", "Epsilon" (2^-53, the relative rounding error), "Underflow
// threshold", "Safe minimum", "Overflow threshold". Other names give 0.
double NUMmachineParameter(std::string_view name);
