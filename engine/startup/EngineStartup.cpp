// Library start-up: every engine-wide object is created while the library is
// loaded, so that none is first made inside an operation.
#include "core/EngineLock.h"
#include "grading/PhonProbGrader.h"
#include "lexicon/PhonemeSet.h"
#include "lexicon/SonexDictionary.h"
#include "nnet/LayerDense.h"
#include "objects/EngineObjects.h"

namespace {

// Creates every object while the library is loaded, so that none is first
// made inside an operation; function-local objects are destroyed in the
// reverse order of their creation when the library is unloaded. OpenBLAS is
// kept to the evaluating thread before any evaluation can run.
const bool g_created = [] {
  EngineLock lock;
  keras::UseOneBlasThread();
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
