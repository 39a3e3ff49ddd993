#include "nnet/DLGXToneClassifier.h"

#include <algorithm>

#include "Diagnostics.h"

DLGXToneClassifier::DLGXToneClassifier() : NeuralClassifier(kNumInputs, kNumTones) {}

int DLGXToneClassifier::LoadFromFile(const std::string& path) {
  if (ReadModel(path) < 0) return -1;
  if (FirstLayerRows() != 1) {
    pemu::DiagError() << "ERROR in DLGXToneClassifier::DLGXToneClassifier(), "
                         "m_KerasModel.get_input_rows() != 1\n";
    return Reject();
  }
  if (!InputFits()) {
    pemu::DiagError()
        << "Error in DLGXToneClassifier::DLGXToneClassifier(), incorrect size of inpute columns!\n"
        << FirstLayerCols() << "\n";
    return Reject();
  }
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
  std::copy(out, out + kNumTones, output);
  return 0;
}
