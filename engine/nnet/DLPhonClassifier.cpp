/*
 * Fixes the shared classifier base to one language's phoneme symbols. The base checks counts and
 * evaluates; the single call copies its result out, while the block call has the base write
 * straight into the caller's buffer.
 */
#include "engine/nnet/DLPhonClassifier.h"

#include <algorithm>

#include "engine/lexicon/PhonemeSet.h"

namespace {

// Gives 0 outputs for a language without a phoneme set.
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
  const double* out =
      EvaluateChecked(input, inputCount, outputCount, "PhonClassifier::ClassifyPhon()");
  if (!out) return -1;
  // Nothing is floored here, unlike in DLFrameClassifier, so a caller that takes logarithms must
  // cope with a probability of 0.
  std::copy(out, out + outputCount, output);
  return 0;
}

int DLPhonClassifier::ClassifyPhons(const float* input, int phonemes, int inputCount,
                                    double* output, int outputCount) {
  return EvaluateBlock(input, phonemes, inputCount, output, outputCount,
                       "PhonClassifier::ClassifyPhons()");
}
