// Utterance goodness: the probability that an alignment is good, from 16
// features of the utterance.
#pragma once

#include <string>

#include "engine/nnet/NeuralClassifier.h"

class UGClassifier : public NeuralClassifier {
 public:
  static constexpr int kNumInputs = 16;
  static constexpr int kNumOutputs = 2;  // the first is "good"

  UGClassifier();

  // The model version, or -1 (reported).
  int LoadFromFile(const std::string& path);
  // The probability that the alignment is good; -1.0 (reported) when no
  // model is loaded.
  double ClassifyUtteranceGoodness(const double* features);
};
