#include "core/EngineObjects.h"

#include "grading/PhonProbGrader.h"
#include "lexicon/PhonemeSet.h"
#include "lexicon/SonexDictionary.h"

const CWaveFrameDef& GetWaveFrameDef() {
  static const CWaveFrameDef frameDef;
  return frameDef;
}

EngineClassifiers& GetEngineClassifiers() {
  static EngineClassifiers classifiers;
  return classifiers;
}

CSignalProcessing& GetSignalProcessing() {
  static CSignalProcessing signalProcessing;
  return signalProcessing;
}

std::mt19937& GetEngineRandom() {
  static std::mt19937 random(20);
  return random;
}

namespace {

// Creates every object while the library is loaded, so that none is first
// made inside an operation; function-local objects are destroyed in the
// reverse order of their creation when the library is unloaded.
const bool g_created = [] {
  GetWaveFrameDef();
  GetEngineClassifiers();
  GetSignalProcessing();
  GetEngineRandom();
  for (LanguageType language : {English, Mandarin, Japanese}) {
    GetDictionary(language);
    GetPhonemeSet(language);
    GetPhonProbGrader(language);
  }
  return true;
}();

}  // namespace
