// Probabilities of every phone state of a language for one analysis frame,
// from 5 consecutive feature frames (5 x 39 values). Used by the aligner and
// the text-free annotation.
#pragma once

#include <string>

#include "engine/core/LanguageType.h"
#include "engine/nnet/NeuralClassifier.h"

class DLFrameClassifier : public NeuralClassifier {
 public:
  static constexpr int kNumInputs = 5 * 39;
  static constexpr double kFloor = 1e-6;  // keeps the aligner's logarithms finite

  // Outputs: 3 phone states per symbol of the language's phoneme set.
  explicit DLFrameClassifier(LanguageType language);

  // The model version, or -1 (reported) when the file cannot be read or does
  // not fit this classifier.
  int LoadFromFile(const std::string& path);
  // Writes outputCount probabilities, each at least kFloor. 0, or -1
  // (reported, output untouched) when no model is loaded or a count is wrong.
  int ClassifyFrame(const float* input, int inputCount, double* output, int outputCount);
  // ClassifyFrame for `frames` frames at once, row f of input (inputCount
  // values) and of output (outputCount values) belonging to frame f, as
  // matrix products: the same probabilities up to rounding, at a fraction of
  // the cost per frame. 0, or -1 (reported, output untouched) when no model
  // is loaded or a count is wrong.
  int ClassifyFrames(const float* input, int frames, int inputCount, double* output,
                     int outputCount);
};
