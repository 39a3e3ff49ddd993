/*
 * Loads and runs a network of which only the first output is passed on. LoadFromFile must accept a
 * model before ClassifyUtteranceGoodness gives anything but -1.0.
 */
#include "engine/nnet/UGClassifier.h"

#include "platform/base/Diagnostics.h"

UGClassifier::UGClassifier() : NeuralClassifier(kNumInputs, kNumOutputs) {}

int UGClassifier::LoadFromFile(const std::string& path) {
  const InputMessages messages{
      "ERROR in UGClassifier::LoadFromFile(), m_KerasModel.get_input_rows() != 1\n",
      "Error in UGClassifier::LoadFromFile(), incorrect size of inpute columns!\n", false};
  if (ReadModel(path, messages) < 0) return Reject();
  if (!OutputFits()) {
    ReportOutputSize("UGClassifier");
    return Reject();
  }
  // Reached only once the outputs fit, whereas LoadChecked reports before that check.
  ReportLoaded("UGC", path);
  return Accept();
}

double UGClassifier::ClassifyUtteranceGoodness(const double* features) {
  const double* out = Evaluate(features);
  // Null covers a failed evaluation as well as a missing model.
  if (!out) {
    pemu::DiagError() << "ERROR in UGClassifier::ClassifyUtteranceGoodness(), no model loaded.\n";
    return -1.0;
  }
  return out[0];
}
