/*
 * Runs the tone network on one syllable's integer features, with its own input-size messages for
 * loading. LoadFromFile has to succeed before ClassifyTone gives a result.
 */
#include "engine/nnet/DLGXToneClassifier.h"

#include <algorithm>

#include "platform/base/Diagnostics.h"

DLGXToneClassifier::DLGXToneClassifier() : NeuralClassifier(kNumInputs, kNumTones) {}

int DLGXToneClassifier::LoadFromFile(const std::string& path) {
  const InputMessages messages{
      "ERROR in DLGXToneClassifier::DLGXToneClassifier(), m_KerasModel.get_input_rows() != 1\n",
      "Error in DLGXToneClassifier::DLGXToneClassifier(), incorrect size of inpute columns!\n",
      true};
  // The output size can be judged only after the model is read; both failures leave through
  // Reject().
  if (ReadModel(path, messages) < 0) return Reject();
  if (!OutputFits()) {
    ReportOutputSize("DLGXToneClassifier");
    return Reject();
  }
  ReportLoaded("TC", path);
  return Accept();
}

int DLGXToneClassifier::ClassifyTone(const int32_t* input, double* output) {
  const double* out = Evaluate(input);
  if (!out) {
    pemu::DiagError() << "ERROR in DLGXToneClassifier::ClassifyTone(), no model loaded.\n";
    return -1;
  }
  // No count is passed in, so the caller's buffer must hold kNumTones doubles.
  std::copy(out, out + kNumTones, output);
  return 0;
}
