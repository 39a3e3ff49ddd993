#include "app/lesson/GradedTake.h"

GradedTake TakeOf(GradedAudio& grading, std::vector<double>& probabilities) {
  const int phonemes = grading.GetNumOfPhonemes();
  probabilities.resize(phonemes > 0 ? phonemes : 0);
  for (int i = 0; i < phonemes; ++i) probabilities[i] = grading.GetSoundsLikePhonProb(i);
  return GradedTake{grading, grading, grading, grading.GetSoundsLikePhonemes(), probabilities};
}
