// The engine's process-wide objects. They are created when the library is
// loaded (startup/EngineStartup.cpp), before any exported operation can run,
// and destroyed in the reverse order when it is unloaded. Analysis objects
// use them and never own them; the static operations of AnalyzedAudio fill
// them.
//
//   frame definition, front end, classifiers,
//   random generator                            this header
//   phoneme sets                                GetPhonemeSet (PhonemeSet.h)
//   pronunciation dictionaries                  GetDictionary (SonexDictionary.h)
//   phoneme graders                             GetPhonProbGrader (PhonProbGrader.h)
//
// None of them is guarded: the front end and the classifiers' layers keep
// per-utterance state, and loads replace what analyses read. Use them only
// under the engine lock (EngineLock.h).
#pragma once

#include <random>

#include "engine/feat/SignalProcessing.h"
#include "engine/feat/WaveFrameDef.h"
#include "engine/nnet/EngineClassifiers.h"

// 22050 Hz, 16 bits, 551-sample frames every 220 samples.
const CWaveFrameDef& GetWaveFrameDef();
// The MFCC front end.
CSignalProcessing& GetSignalProcessing();
// The frame, phone, tone and utterance-goodness classifiers, empty until a
// model file is loaded into them.
EngineClassifiers& GetEngineClassifiers();
// Random draws of the training-data writers, from a fixed seed.
std::mt19937& GetEngineRandom();
