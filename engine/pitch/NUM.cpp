#include "engine/pitch/NUM.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;

// `sum` plus one side of the windowed-sinc sum around x: `depth` points from
// `first`, stepping by `step` away from x, the first at distance a / pi.
// Along the side sin(pi (x - i)) only changes sign and the window's cosine
// (half-width `width` points) advances by a fixed angle, so both follow by
// recurrence instead of a sine and cosine per point.
double SincSide(double sum, std::span<const double> y, long first, long step, long depth,
                double a, double width) {
  double halfSinA = 0.5 * std::sin(a);
  double cosW = std::cos(a / width), sinW = std::sin(a / width);
  const double cosStep = std::cos(kPi / width), sinStep = std::sin(kPi / width);
  for (long k = 0, i = first; k < depth; ++k, i += step) {
    sum += y[static_cast<size_t>(i - 1)] * halfSinA / a * (1.0 + cosW);
    a += kPi;
    const double c = cosW * cosStep - sinW * sinStep;
    sinW = cosW * sinStep + sinW * cosStep;
    cosW = c;
    halfSinA = -halfSinA;
  }
  return sum;
}

// The sum over the points r - depth .. l + depth around x, l < x < r = l + 1:
// l down to r - depth, then r up to l + depth; each side's window reaches one
// point beyond its last.
double SincSum(std::span<const double> y, double x, long l, long depth) {
  const long r = l + 1;
  const double left = SincSide(0.0, y, l, -1, depth, kPi * (x - l), x - (r - depth) + 1.0);
  return SincSide(left, y, r, +1, depth, kPi * (r - x), (l + depth) - x + 1.0);
}

}  // namespace

double NUMinterpolateSinc(std::span<const double> y, double x, int maxDepth) {
  const long n = static_cast<long>(y.size());
  if (n < 1) return std::numeric_limits<double>::infinity();
  if (std::isnan(x)) return x;
  const auto at = [&y](long i) { return y[static_cast<size_t>(i - 1)]; };
  if (x > n) return at(n);
  if (x < 1) return at(1);
  const long l = static_cast<long>(std::floor(x));
  if (x == l) return at(l);

  const long r = l + 1;
  const long depth = std::min({static_cast<long>(maxDepth), l, n - l});
  if (depth <= 0) return at(static_cast<long>(std::floor(x + 0.5)));
  if (depth == 1) return at(l) + (x - l) * (at(r) - at(l));
  if (depth == 2) {
    const double yl = at(l), yr = at(r);
    const double dyl = 0.5 * (yr - at(l - 1)), dyr = 0.5 * (at(r + 1) - yl);
    const double a = x - l, b = r - x;
    return yl * b + yr * a -
           a * b * ((dyl + dyr - 2.0 * (yr - yl)) * (a - 0.5) + 0.5 * (dyr - dyl));
  }
  return SincSum(y, x, l, depth);
}

double NUMimproveMaximum(std::span<const double> y, int index, NUMpeakInterpolation kind,
                         double& position) {
  const int n = static_cast<int>(y.size());
  const auto at = [&y](int i) { return y[static_cast<size_t>(i - 1)]; };
  if (index <= 1) {
    position = 1;
    return at(1);
  }
  if (index >= n) {
    position = n;
    return at(n);
  }
  switch (kind) {
    case NUMpeakInterpolation::kNone: position = index; return at(index);
    case NUMpeakInterpolation::kParabolic: {
      const double dy = 0.5 * (at(index + 1) - at(index - 1));
      const double d2y = 2.0 * at(index) - at(index - 1) - at(index + 1);
      position = index + dy / d2y;
      return at(index) + 0.5 * dy * dy / d2y;
    }
    case NUMpeakInterpolation::kSinc70:
    case NUMpeakInterpolation::kSinc700: break;
  }
  const int depth = kind == NUMpeakInterpolation::kSinc70 ? 70 : 700;
  double minimum = 0.0;
  position = NUMminimizeBrent([&](double x) { return -NUMinterpolateSinc(y, x, depth); }, index - 1,
                              index + 1, 1e-10, minimum);
  return -minimum;
}

double NUMminimizeBrent(const std::function<double(double)>& f, double a, double b,
                        double tolerance, double& minimum) {
  constexpr double kGolden = 0.381966011250105;  // (3 - sqrt(5)) / 2
  constexpr int kMaxIterations = 60;
  static const double sqrtEpsilon = std::sqrt(NUMmachineParameter("Epsilon"));

  double x = a + kGolden * (b - a), w = x, v = x;
  double fx = f(x), fw = fx, fv = fx;
  double step = 0.0, stepBefore = 0.0;  // the last step and the one before it
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const double middle = 0.5 * (a + b);
    const double tol1 = sqrtEpsilon * std::fabs(x) + tolerance / 3.0, tol2 = 2.0 * tol1;
    if (std::fabs(x - middle) <= tol2 - 0.5 * (b - a)) break;

    bool parabolic = false;
    if (std::fabs(stepBefore) >= tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0)
        p = -p;
      else
        q = -q;
      const double older = stepBefore;
      stepBefore = step;
      if (std::fabs(p) < std::fabs(0.5 * q * older) && p > q * (a - x) && p < q * (b - x)) {
        step = p / q;
        const double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = x < middle ? tol1 : -tol1;
        parabolic = true;
      }
    }
    if (!parabolic) {
      stepBefore = (x < middle ? b : a) - x;
      step = kGolden * stepBefore;
    }

    const double u = x + (std::fabs(step) >= tol1 ? step : (step >= 0.0 ? tol1 : -tol1));
    const double fu = f(u);
    if (fu <= fx) {
      (u < x ? b : a) = x;
      v = w, fv = fw;
      w = x, fw = fx;
      x = u, fx = fu;
    } else {
      (u < x ? a : b) = u;
      if (fu <= fw || w == x) {
        v = w, fv = fw;
        w = u, fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u, fv = fu;
      }
    }
  }
  minimum = fx;
  return x;
}

double NUMmachineParameter(std::string_view name) {
  using Limits = std::numeric_limits<double>;
  static_assert(Limits::is_iec559 && Limits::round_style == std::round_to_nearest);
  if (name.empty()) return 0.0;
  switch (std::tolower(static_cast<unsigned char>(name.front()))) {
    case 'b': return Limits::radix;
    case 'n': return Limits::digits;
    case 'm': return Limits::min_exponent;
    case 'l': return Limits::max_exponent;
    case 'r': return 1.0;                // rounds to nearest
    case 'p': return Limits::epsilon();  // epsilon times the base
    case 'e': return 0.5 * Limits::epsilon();
    case 'u': return Limits::min();
    case 's': return Limits::min();  // 1 / max() is smaller, so min() is safe
    case 'o': return Limits::max();
  }
  return 0.0;
}
