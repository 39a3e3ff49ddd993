// Numerical helpers over scores, exported with the engine.
#pragma once

// Weighted mean of several sentence scores, rounded half up. Entries whose
// score or weight is 0 or below (such as -1 for a sentence not graded) are
// skipped; -1 when no entry counts or an argument is missing.
int CombineSentenceScores(const int* scores, const int* weights, int count);

// Pearson's correlation coefficient of n pairs; 1 for fewer than 3 pairs or
// when both series are constant, 0 when only one is.
double Pearson_Correlation(const double* x, const double* y, int n);
