#include "nnet/DLFrameClassifier.h"

#include <algorithm>

#include "lexicon/PhonemeSet.h"

namespace {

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
  for (int i = 0; i < outputCount; ++i) output[i] = std::max(out[i], kFloor);
  return 0;
}
