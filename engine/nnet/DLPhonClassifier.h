// Probabilities of every phoneme of a language for one aligned phoneme, from
// 16 feature frames (16 x 39 values).
#pragma once

#include <string>

#include "engine/core/LanguageType.h"
#include "engine/nnet/NeuralClassifier.h"

class DLPhonClassifier : public NeuralClassifier {
 public:
  static constexpr int kNumInputs = 16 * 39;

  // Outputs: one per symbol of the language's phoneme set.
  explicit DLPhonClassifier(LanguageType language);

  // The model version, or -1 (reported).
  int LoadFromFile(const std::string& path);
  // Writes outputCount probabilities as the model gives them. 0, or -1
  // (reported, output untouched) when no model is loaded or a count is wrong.
  int ClassifyPhon(const float* input, int inputCount, double* output, int outputCount);
  // ClassifyPhon for `phonemes` inputs at once, row p of input (inputCount
  // values) and of output (outputCount values) belonging to phoneme p, as
  // matrix products: the same probabilities up to rounding. 0, or -1
  // (reported) when no model is loaded or a count is wrong.
  int ClassifyPhons(const float* input, int phonemes, int inputCount, double* output,
                    int outputCount);
};
