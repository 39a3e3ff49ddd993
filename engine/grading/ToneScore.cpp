#include "engine/grading/ToneScore.h"

#include <cmath>

int ComputeToneScore(const double (&tutor)[kNumOfTones], const double (&student)[kNumOfTones]) {
  constexpr double kFloor = 1e-10;
  double divergence = 0;
  for (int t = 0; t < kNumOfTones; ++t) {
    const double p = tutor[t] == 0 ? kFloor : tutor[t];
    const double q = student[t] == 0 ? kFloor : student[t];
    divergence += p * std::log(p / q);
  }
  const double score = 100 - 10 * divergence;
  // Rows that do not sum to 1 can push the divergence below 0; a score stays
  // within 0..100 whatever the classifier gives.
  if (!(score > 0)) return 0;
  return score >= 100 ? 100 : static_cast<int>(score);
}
