/*
 * Checks the weighted mean of sentence scores and the Pearson correlation against tables of worked
 * cases, passing each row as two raw pointers and the length of its first vector, so both vectors
 * of a row must be equally long.
 */
#include "engine/grading/ScoreStatistics.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

TEST(CombineSentenceScores, WeightedMeanRoundedHalfUpSkippingUngraded) {
  struct Case {
    std::vector<int> scores, weights;
    int expected;
  };
  const Case cases[] = {
      {{80, -1, 60}, {1, 1, 3}, 65},  // (80 + 180 + 2) / 4
      {{-1, -1, -1}, {1, 1, 1}, -1},
      {{80, 0, 60}, {1, 5, 1}, 70},   // a score of 0 counts as not graded
      {{80, 90}, {0, -2}, -1},        // no positive weight
      {{81, 82}, {1, 1}, 82},         // 81.5 rounds up
      {{100, 100}, {INT_MAX, INT_MAX}, 100},  // sums beyond 32 bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(CombineSentenceScores(c.scores.data(), c.weights.data(),
                                    static_cast<int>(c.scores.size())),
              c.expected);
  const int one[] = {50};
  EXPECT_EQ(CombineSentenceScores(nullptr, one, 1), -1);
  EXPECT_EQ(CombineSentenceScores(one, nullptr, 1), -1);
  EXPECT_EQ(CombineSentenceScores(one, one, 0), -1);
}

TEST(PearsonCorrelation, Table) {
  struct Case {
    std::vector<double> x, y;
    double expected;
  };
  // One constant series gives 0 and two give 1. Two points also give 1, even where the second
  // series falls. In the last row the products of the deviations sum to 4 and the squares of
  // either series to 5, hence 0.8.
  const Case cases[] = {
      {{1, 2, 3}, {2, 4, 6}, 1},   {{1, 2, 3}, {5, 5, 5}, 0}, {{1, 2}, {7, -3}, 1},
      {{4, 4, 4}, {5, 5, 5}, 1},   {{1, 2, 3}, {3, 2, 1}, -1},
      {{1, 2, 3, 4}, {1, 3, 2, 4}, 0.8},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(Pearson_Correlation(c.x.data(), c.y.data(), static_cast<int>(c.x.size())),
                c.expected, 1e-12);
}

}  // namespace
