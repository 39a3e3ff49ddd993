// How closely a student's tone matches the tutor's on one Mandarin syllable.
#pragma once

inline constexpr int kNumOfTones = 5;

// 100 - 10 x the Kullback-Leibler divergence of the student's tone
// probabilities from the tutor's, truncated, within 0..100. Probabilities of
// exactly 0 count as 1e-10.
int ComputeToneScore(const double (&tutor)[kNumOfTones], const double (&student)[kNumOfTones]);
