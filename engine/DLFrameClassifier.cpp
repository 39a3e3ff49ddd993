/*
 * Scores one feature frame against the phone states of a language. The network's output size is
 * fixed at construction from the language's phoneme set, and classification needs a loaded model
 * and arrays of exactly the network's input and output sizes.
 */
#include "DLFrameClassifier.h"

#include <algorithm>

#include "Diagnostics.h"
#include "PhonemeSet.h"

namespace {

int PhoneStates(LanguageType language) {
  const CPhonemeSet* set = GetPhonemeSet(language);
  // A language without a phoneme set gives a network of 0 outputs.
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
  if (!IsLoaded()) {
    pemu::DiagError() << "ERROR in FrameClassifier::ClassifyFrame(), no model loaded.\n";
    return -1;
  }
  if (inputCount != m_nInputSize) {
    pemu::DiagError()
        << "ERROR in FrameClassifier::ClassifyFrame(), incorrect size of input array.\n";
    return -1;
  }
  if (outputCount != GetNumOutputs()) {
    pemu::DiagError()
        << "ERROR in FrameClassifier::ClassifyFrame(), incorrect size of output array.\n";
    return -1;
  }
  const double* out = Evaluate(input);
  if (!out) return -1;
  // No score handed to the caller is below kFloor, whatever the network produced.
  for (int i = 0; i < outputCount; ++i) output[i] = std::max(out[i], kFloor);
  return 0;
}
