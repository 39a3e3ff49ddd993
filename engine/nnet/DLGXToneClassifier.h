// Probabilities of the five Mandarin tones (0 to 4) of one syllable, from 68
// integer features.
#pragma once

#include <cstdint>
#include <string>

#include "engine/nnet/NeuralClassifier.h"

class DLGXToneClassifier : public NeuralClassifier {
 public:
  static constexpr int kNumInputs = 68;
  static constexpr int kNumTones = 5;

  DLGXToneClassifier();

  // The model version, or -1 (reported).
  int LoadFromFile(const std::string& path);
  // 0, or -1 (reported, output untouched) when no model is loaded.
  int ClassifyTone(const int32_t* input, double* output);
};
