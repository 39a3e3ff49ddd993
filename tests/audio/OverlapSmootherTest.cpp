#include "audio/OverlapSmoother.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kMaxLags = 2045;

// The smoothing done in place, one value after the other.
float PlainSmooth(std::vector<float>& c, int lo, int hi) {
  float peak = 0.0f;
  for (int l = lo; l <= hi; ++l) {
    const int first = std::max(l - 2, lo), last = std::min(l + 2, hi);
    float sum = 0.0f;
    for (int k = first; k <= last; ++k) sum += c[k];
    c[l] = sum / static_cast<float>(last - first + 1);
    peak = std::max(peak, c[l]);
  }
  return peak;
}

struct ValuesCase {
  const char* name;
  std::function<float(int, std::mt19937&)> value;
};

// Values whose smoothing the pieces' lead-ins forget quickly, and values
// whose magnitude changes so much that the lead-ins cannot come to the exact
// values of the piece before.
const ValuesCase kValues[] = {
    {"random walk", [](int, std::mt19937& r) { return static_cast<float>(std::normal_distribution<>(0, 1e5)(r)); }},
    {"zero crossings", [](int l, std::mt19937&) { return static_cast<float>(3e6 * std::sin(l * 0.05)); }},
    {"magnitude jumps",
     [](int l, std::mt19937& r) { return (l / 37) % 2 ? 1e9f : static_cast<float>(r() % 1000) * 1e-6f; }},
    {"decay", [](int l, std::mt19937&) { return static_cast<float>(1e30 * std::pow(0.8, l)); }},
    {"full scale sums", [](int l, std::mt19937& r) { return static_cast<float>(static_cast<int>(r()) >> 1) / l; }},
    {"constant", [](int, std::mt19937&) { return 1234.5f; }},
    {"silence", [](int, std::mt19937&) { return 0.0f; }},
};

struct RangeCase {
  int lo, hi;
};

// The search range at 22050 Hz and at the cap, ranges too short for a middle
// or for side-by-side pieces, and middles around the length where the pieces
// begin.
constexpr int kPieces = OverlapSmoother::kChains * OverlapSmoother::kLeadIn;
const RangeCase kRanges[] = {
    {131, 572}, {1, kMaxLags}, {5, 5}, {5, 6}, {5, 8}, {5, 9}, {5, 10},
    {20, 20 + kPieces + 2}, {20, 20 + kPieces + 3}, {20, 20 + kPieces + 4}, {264, 1146},
};

TEST(OverlapSmoother, GivesTheValuesOfSmoothingOneAfterTheOther) {
  OverlapSmoother smoother(kMaxLags);
  std::mt19937 random(11);
  for (const ValuesCase& values : kValues) {
    for (const RangeCase& range : kRanges) {
      SCOPED_TRACE(testing::Message() << values.name << ", overlaps " << range.lo << " to " << range.hi);
      std::vector<float> c(kMaxLags + 2, -1.0f);
      for (int l = range.lo; l <= range.hi; ++l) c[l] = values.value(l, random);
      std::vector<float> s(c.size(), -1.0f);
      const float peak = smoother.Smooth(c.data(), s.data(), range.lo, range.hi);
      std::vector<float> plain = c;
      EXPECT_EQ(peak, PlainSmooth(plain, range.lo, range.hi));
      int differ = 0, first = -1;
      for (int l = range.lo; l <= range.hi; ++l) {
        if (std::memcmp(&s[l], &plain[l], sizeof(float)) != 0 && differ++ == 0) first = l;
      }
      EXPECT_EQ(differ, 0) << "first at overlap " << first << ": " << s[first] << " instead of " << plain[first];
    }
  }
}

}  // namespace
