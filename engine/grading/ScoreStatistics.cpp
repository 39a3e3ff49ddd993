/*
 * Combines several scores into one weighted mean and measures how closely two series move
 * together; the two functions are independent and keep no state.
 */
#include "engine/grading/ScoreStatistics.h"

#include <cmath>
#include <cstdint>

int CombineSentenceScores(const int* scores, const int* weights, int count) {
  if (!scores || !weights || count <= 0) return -1;
  std::int64_t weightSum = 0, weightedSum = 0;
  for (int i = 0; i < count; ++i) {
    if (scores[i] <= 0 || weights[i] <= 0) continue;
    weightSum += weights[i];
    weightedSum += static_cast<std::int64_t>(scores[i]) * weights[i];
  }
  if (weightSum == 0) return -1;
  // Adding half the divisor first does the rounding: 80 and 91 at weight 1 give (171 + 1) / 2 =
  // 86.
  return static_cast<int>((weightedSum + weightSum / 2) / weightSum);
}

double Pearson_Correlation(const double* x, const double* y, int n) {
  if (n < 3) return 1;
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
  bool xConstant = true, yConstant = true;
  for (int i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxy += x[i] * y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
    xConstant = xConstant && x[i] == x[0];
    yConstant = yConstant && y[i] == y[0];
  }
  if (xConstant && yConstant) return 1;
  // One constant series can make this 0, hence the test before dividing.
  const double root = std::sqrt((n * syy - sy * sy) * (n * sxx - sx * sx));
  return root == 0 ? 0 : (n * sxy - sx * sy) / root;
}
