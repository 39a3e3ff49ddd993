/*
 * Scores one input vector against the symbols of a language's phoneme set, whose size fixes the
 * network's output count at construction. Loading must succeed before classification, which writes
 * to the output array only after its checks and the evaluation pass.
 */
#include "DLPhonClassifier.h"

#include <algorithm>

#include "Diagnostics.h"
#include "PhonemeSet.h"

namespace {

int Symbols(LanguageType language) {
  const CPhonemeSet* set = GetPhonemeSet(language);
  return set ? set->GetSize() : 0;
}

}  // namespace

DLPhonClassifier::DLPhonClassifier(LanguageType language)
    : NeuralClassifier(kNumInputs, Symbols(language)) {}

int DLPhonClassifier::LoadFromFile(const std::string& path) {
  return LoadChecked(path, "DLPhonClassifier", "PC");
}

int DLPhonClassifier::ClassifyPhon(const float* input, int inputCount, double* output,
                                   int outputCount) {
  if (!IsLoaded()) {
    pemu::DiagError() << "ERROR in PhonClassifier::ClassifyPhon(), no model loaded.\n";
    return -1;
  }
  if (inputCount != m_nInputSize) {
    pemu::DiagError()
        << "ERROR in PhonClassifier::ClassifyPhon(), incorrect size of input array.\n";
    return -1;
  }
  if (outputCount != GetNumOutputs()) {
    pemu::DiagError()
        << "ERROR in PhonClassifier::ClassifyPhon(), incorrect size of output array.\n";
    return -1;
  }
  const double* out = Evaluate(input);
  if (!out) return -1;
  // The size check above makes this copy cover the whole output layer; the values go out as
  // evaluated, with no floor applied.
  std::copy(out, out + outputCount, output);
  return 0;
}
