// The engine's eight classifiers: a frame and a phone classifier per
// language, the Mandarin tone classifier and the utterance-goodness
// classifier. They start empty; LoadModelFile fills one from a model file.
// The engine keeps one instance for the whole process.
#pragma once

#include <string>

#include "engine/core/LanguageType.h"
#include "engine/core/ModelFileType.h"
#include "engine/nnet/DLFrameClassifier.h"
#include "engine/nnet/DLGXToneClassifier.h"
#include "engine/nnet/DLPhonClassifier.h"
#include "engine/nnet/UGClassifier.h"

class EngineClassifiers {
 public:
  EngineClassifiers();

  // Loads the file into the classifier of that ModelFileType: the model
  // version, or -1. Types without a classifier (5 to 7, and any value outside
  // 0 to 10) return -1 and touch nothing.
  int LoadModelFile(const std::string& path, int type);

  // By language, or by phoneme-set identifier (11 English, 7 Mandarin,
  // 10 Japanese); null for anything else.
  DLFrameClassifier* GetFrameClassifier(LanguageType language);
  DLFrameClassifier* GetFrameClassifierForSet(int setId);
  DLPhonClassifier* GetPhonClassifier(LanguageType language);
  DLPhonClassifier* GetPhonClassifierForSet(int setId);
  DLGXToneClassifier& GetToneClassifier() { return m_tone; }
  UGClassifier& GetUGClassifier() { return m_goodness; }

 private:
  DLFrameClassifier m_frameEnglish, m_frameMandarin, m_frameJapanese;
  DLPhonClassifier m_phonEnglish, m_phonMandarin, m_phonJapanese;
  DLGXToneClassifier m_tone;
  UGClassifier m_goodness;
};
