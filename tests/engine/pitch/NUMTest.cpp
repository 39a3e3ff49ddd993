/*
 * Exercises the numeric helpers behind the pitch code: range-indexed arrays, sinc interpolation,
 * peak refinement, one-dimensional minimization, machine constants and the real FFT. Expected
 * values come from closed formulas, from a known continuous function sampled at whole positions,
 * or from a directly summed transform. Sample positions are counted from 1 while the vectors are
 * counted from 0, so position x = i reads element i - 1. The cases are independent of each other;
 * the FFT ones draw their input from RandomValues.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/pitch/NUM.h"
#include "engine/pitch/NUMfft.h"

namespace {

TEST(NUMArrays, VectorsAreZeroFilledOverTheirRangeOrNull) {
  NUMvector<double> r(-3, 3);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.lo(), -3);
  EXPECT_EQ(r.hi(), 3);
  EXPECT_EQ(r.all().size(), 7u);
  for (long i = -3; i <= 3; ++i) EXPECT_EQ(r[i], 0.0);
  // Writing at the lowest index and reading all()[0] proves that the span starts at lo(), so index
  // i sits at offset i + 3 here.
  r[-3] = 1.5;
  EXPECT_EQ(r.all()[0], 1.5);

  // An upper bound below the lower one gives an empty vector, while equal bounds hold one element.
  EXPECT_TRUE(NUMvector<int>(5, 4).empty());
  EXPECT_FALSE(NUMvector<int>(5, 5).empty());
  EXPECT_TRUE(NUMvector<char>(0, 1L << 32).empty());  // more than a 32-bit count

  // The bounds are first row, last row, first column, last column: rows 1..3 and columns 0..1.
  NUMmatrix<int> m(1, 3, 0, 1);
  ASSERT_FALSE(m.empty());
  m(3, 1) = 7;
  EXPECT_EQ(m(3, 1), 7);
  EXPECT_EQ(m(1, 0), 0);
  m.Fill(2);
  EXPECT_EQ(m(2, 0), 2);
  // An empty row range empties the whole matrix, although the columns 1..5 are valid.
  EXPECT_TRUE(NUMmatrix<float>(1, 0, 1, 5).empty());
}

struct SincCase {
  double x;
  int depth;
  double expected;
};

TEST(NUMInterpolateSinc, EdgeCasesOfAHat) {
  const std::vector<double> y = {0.0, 1.0, 0.0};
  const SincCase cases[] = {
      {2.0, 70, 1.0},  // on a point
      {2.5, 1, 0.5},   // linear
      {0.3, 70, 0.0},  // left of the first point
      {3.7, 70, 0.0},  // right of the last
      {1.4, 0, 0.0},   // depth 0: nearest point
      {1.6, 0, 1.0},
  };
  for (const SincCase& c : cases) {
    EXPECT_EQ(NUMinterpolateSinc(y, c.x, c.depth), c.expected) << c.x << " depth " << c.depth;
  }
  // Left of the first point or right of the last, the end value is held: -2.0 gives 5.0 and 8.0
  // gives 9.0.
  EXPECT_EQ(NUMinterpolateSinc(std::vector<double>{5.0, 9.0}, -2.0, 3), 5.0);
  EXPECT_EQ(NUMinterpolateSinc(std::vector<double>{5.0, 9.0}, 8.0, 3), 9.0);
  // With no samples there is no end value to hold, so the result is infinite.
  EXPECT_TRUE(std::isinf(NUMinterpolateSinc({}, 1.0, 3)));
}

// A slow sinusoid is reproduced between its samples by every depth from the
// cubic up, and the windowed sinc is far closer than the cubic.
TEST(NUMInterpolateSinc, ReproducesABandLimitedSignal) {
  std::vector<double> y(200);
  // 0.05 cycles per sample is a period of 20 samples, far below the Nyquist limit.
  const auto f = [](double x) { return std::sin(2.0 * std::numbers::pi * 0.05 * x); };
  for (int i = 1; i <= 200; ++i) y[static_cast<size_t>(i - 1)] = f(i);
  for (double x : {100.3, 57.71}) {
    EXPECT_NEAR(NUMinterpolateSinc(y, x, 2), f(x), 5e-3) << x;
    EXPECT_NEAR(NUMinterpolateSinc(y, x, 70), f(x), 2e-4) << x;
  }
  // Near an end the depth shrinks to what is there.
  EXPECT_NEAR(NUMinterpolateSinc(y, 1.5, 70), 0.5 * (f(1) + f(2)), 1e-12);
}

TEST(NUMImproveMaximum, ParabolicNoneAndEnds) {
  const std::vector<double> y = {1.0, 3.0, 2.0};
  double position = 0.0;
  // With neighbours 1 and 2 around 3, the slope is (2 - 1) / 2 = 0.5 and the curvature 2 * 3 - 1 -
  // 2 = 3. The peak lies 0.5 / 3 to the right and is 0.5 * 0.5 / (2 * 3) higher.
  EXPECT_NEAR(NUMimproveMaximum(y, 2, NUMpeakInterpolation::kParabolic, position), 3.0 + 0.25 / 6,
              1e-12);
  EXPECT_NEAR(position, 2.0 + 0.5 / 3, 1e-12);
  EXPECT_EQ(NUMimproveMaximum(y, 2, NUMpeakInterpolation::kNone, position), 3.0);
  EXPECT_EQ(position, 2.0);
  // An end sample lacks a neighbour on one side, so it is returned unrefined; index 0 is moved up
  // to position 1.
  EXPECT_EQ(NUMimproveMaximum(y, 0, NUMpeakInterpolation::kSinc70, position), 1.0);
  EXPECT_EQ(position, 1.0);
  EXPECT_EQ(NUMimproveMaximum(y, 3, NUMpeakInterpolation::kSinc70, position), 2.0);
  EXPECT_EQ(position, 3.0);
}

TEST(NUMImproveMaximum, SincFindsThePeakBetweenSamples) {
  std::vector<double> y(80);
  for (int i = 1; i <= 80; ++i) {
    // The crest lies at 40.3, so sample 40 is the highest one and the right place to start
    // refining.
    y[static_cast<size_t>(i - 1)] = std::cos(2.0 * std::numbers::pi * (i - 40.3) / 25.0);
  }
  for (auto kind : {NUMpeakInterpolation::kSinc70, NUMpeakInterpolation::kSinc700}) {
    double position = 0.0;
    EXPECT_NEAR(NUMimproveMaximum(y, 40, kind, position), 1.0, 1e-4);
    EXPECT_NEAR(position, 40.3, 1e-3);
  }
}

TEST(NUMMinimizeBrent, FindsTheMinimumOfAParabola) {
  int calls = 0;
  double minimum = 1.0;
  const double x = NUMminimizeBrent(
      [&calls](double t) {
        ++calls;
        return (t - 0.3) * (t - 0.3);
      },
      0.0, 1.0, 1e-10, minimum);
  EXPECT_NEAR(x, 0.3, 1e-8);
  EXPECT_NEAR(minimum, 0.0, 1e-15);
  // Bounds the number of evaluations, so that a search that converges too slowly fails too.
  EXPECT_LE(calls, 61);
}

TEST(NUMMinimizeBrent, FindsAMinimumAtAnEndOfTheInterval) {
  double minimum = 0.0;
  const double x = NUMminimizeBrent([](double t) { return t; }, 2.0, 3.0, 1e-10, minimum);
  EXPECT_NEAR(x, 2.0, 1e-6);
  // As f(t) = t, exact equality shows that the reported minimum was evaluated at the returned x
  // itself.
  EXPECT_EQ(minimum, x);
}

// The first letter selects the constant, in either case: "Epsilon" and "eps" agree. Precision is
// epsilon times the base, 2^-53 * 2 = 2^-52. An unknown letter or an empty name gives 0.
TEST(NUMMachineParameter, IeeeDoubleByFirstLetter) {
  EXPECT_EQ(NUMmachineParameter("Epsilon"), std::ldexp(1.0, -53));
  EXPECT_EQ(NUMmachineParameter("eps"), std::ldexp(1.0, -53));
  EXPECT_EQ(NUMmachineParameter("Precision"), std::ldexp(1.0, -52));
  EXPECT_EQ(NUMmachineParameter("Base"), 2.0);
  EXPECT_EQ(NUMmachineParameter("Number of digits in mantissa"), 53.0);
  EXPECT_EQ(NUMmachineParameter("Rounding mode"), 1.0);
  EXPECT_EQ(NUMmachineParameter("Minimum exponent"), -1021.0);
  EXPECT_EQ(NUMmachineParameter("Largest exponent"), 1024.0);
  EXPECT_EQ(NUMmachineParameter("Underflow threshold"), std::ldexp(1.0, -1022));
  EXPECT_EQ(NUMmachineParameter("safe minimum"), std::ldexp(1.0, -1022));
  EXPECT_EQ(NUMmachineParameter("Overflow threshold"), std::numeric_limits<double>::max());
  EXPECT_EQ(NUMmachineParameter("xyz"), 0.0);
  EXPECT_EQ(NUMmachineParameter(""), 0.0);
}

std::vector<double> RandomValues(int n) {
  std::mt19937 gen(7);
  std::vector<double> v(static_cast<size_t>(n));
  // Dividing a 32-bit draw by 2^32 gives [0, 1), shifted to [-0.5, 0.5). The fixed seed makes each
  // call repeat the same sequence.
  for (double& x : v) x = gen() / 4294967296.0 - 0.5;
  return v;
}

TEST(NUMfft, ForwardThenBackwardMultipliesByTheLength) {
  // A power of two, a product of different primes, an odd prime and the trivial length take
  // different factorizations.
  for (int n : {1024, 6, 7, 1}) {
    NUMfft_Table_d table;
    ASSERT_TRUE(table.Init(n));
    EXPECT_EQ(table.GetSize(), n);
    const std::vector<double> original = RandomValues(n);
    // The transform works in place, so the input is kept apart for the comparison. Neither
    // direction divides by n, hence the factor n below.
    std::vector<double> data = original;
    table.Forward(data);
    table.Backward(data);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(data[static_cast<size_t>(i)], n * original[static_cast<size_t>(i)], 1e-10)
          << "n " << n << " i " << i;
    }
  }
}

// Sum first, then real and imaginary part of each frequency, then for an even
// length the Nyquist term.
TEST(NUMfft, ForwardPackingMatchesTheDefinition) {
  for (int n : {8, 7}) {
    NUMfft_Table_d table;
    ASSERT_TRUE(table.Init(n));
    const std::vector<double> x = RandomValues(n);
    std::vector<double> data = x;
    table.Forward(data);
    std::vector<double> expected(static_cast<size_t>(n));
    // For n = 8 the slots are [0] sum, [1..6] three pairs, [7] Nyquist; for n = 7 the three pairs
    // fill [1..6] and no Nyquist term exists.
    for (int k = 0; 2 * k <= n; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < n; ++j) {
        const double angle = 2.0 * std::numbers::pi * j * k / n;
        re += x[static_cast<size_t>(j)] * std::cos(angle);
        im -= x[static_cast<size_t>(j)] * std::sin(angle);
      }
      if (k == 0) {
        expected[0] = re;
      } else if (2 * k == n) {
        // The Nyquist term has no imaginary part to store; as a pair it would write at index n,
        // past the end.
        expected[static_cast<size_t>(n - 1)] = re;
      } else {
        expected[static_cast<size_t>(2 * k - 1)] = re;
        expected[static_cast<size_t>(2 * k)] = im;
      }
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(data[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-12)
          << "n " << n << " i " << i;
    }
  }
}

TEST(NUMfft, NoTableForNoPointsAndReinitReplacesTheTable) {
  NUMfft_Table_d table;
  EXPECT_FALSE(table.Init(0));
  EXPECT_FALSE(table.Init(-4));
  EXPECT_EQ(table.GetSize(), 0);
  ASSERT_TRUE(table.Init(16));
  ASSERT_TRUE(table.Init(4));
  std::vector<double> data = {1.0, 0.0, 0.0, 0.0};
  table.Forward(data);
  // A unit impulse has the spectrum 1 at each frequency: sum 1, pair (1, 0), Nyquist 1. This holds
  // only if the table of length 4 replaced that of 16.
  EXPECT_EQ(data, (std::vector<double>{1.0, 1.0, 0.0, 1.0}));
  table.Release();
  EXPECT_EQ(table.GetSize(), 0);
}

}  // namespace
