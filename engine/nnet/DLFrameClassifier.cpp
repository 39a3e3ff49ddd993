/*
 * Fixes the shared classifier base to one language's phone states and lifts every probability it
 * returns to at least kFloor. Load a model first: both classify methods give -1 without one.
 */
#include "engine/nnet/DLFrameClassifier.h"

#include <algorithm>

#include "engine/lexicon/PhonemeSet.h"

namespace {

// A language without a phoneme set gives 0 outputs instead of a null dereference.
int PhoneStates(LanguageType language) {
  const CPhonemeSet* set = GetPhonemeSet(language);
  return set ? set->GetNumOfPhoneStates() : 0;
}

}  // namespace

DLFrameClassifier::DLFrameClassifier(LanguageType language)
    : NeuralClassifier(kNumInputs, PhoneStates(language)) {}

int DLFrameClassifier::LoadFromFile(const std::string& path) {
  return LoadChecked(path, "DLFrameClassifier", "FC");
}

int DLFrameClassifier::ClassifyFrame(const float* input, int inputCount, double* output,
                                     int outputCount) {
  const double* out =
      EvaluateChecked(input, inputCount, outputCount, "FrameClassifier::ClassifyFrame()");
  if (!out) return -1;
  // A probability of 0 becomes 1e-6 while 0.3 stays, so a floored row may sum to slightly more
  // than 1.
  for (int i = 0; i < outputCount; ++i) output[i] = std::max(out[i], kFloor);
  return 0;
}

int DLFrameClassifier::ClassifyFrames(const float* input, int frames, int inputCount,
                                      double* output, int outputCount) {
  if (EvaluateBlock(input, frames, inputCount, output, outputCount,
                    "FrameClassifier::ClassifyFrames()") < 0) {
    return -1;
  }
  // The clamp keeps a negative frame count from wrapping to a huge size_t, and the product is
  // formed in size_t rather than int.
  for (size_t i = 0; i < static_cast<size_t>(std::max(frames, 0)) * outputCount; ++i) {
    output[i] = std::max(output[i], kFloor);
  }
  return 0;
}
