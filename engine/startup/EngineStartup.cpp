// Library start-up: every engine-wide object is created while the library is
// loaded, so that none is first made inside an operation.
#include "engine/core/EngineLock.h"
#include "engine/grading/PhonProbGrader.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/lexicon/SonexDictionary.h"
#include "engine/nnet/LayerDense.h"
#include "engine/objects/EngineObjects.h"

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
