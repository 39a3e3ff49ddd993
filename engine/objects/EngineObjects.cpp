/*
 * Builds each shared object on the first call of its accessor and returns a reference to that same
 * object on later calls.
 */
#include "engine/objects/EngineObjects.h"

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
