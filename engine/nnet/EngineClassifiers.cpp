/*
 * Owns the classifiers and routes requests to them: a model file type selects which one to load,
 * and a language or phoneme-set identifier selects which one to hand out. The identifier getters
 * first map to a language and then use the language getters, so both routes reach the same object.
 */
#include "engine/nnet/EngineClassifiers.h"

#include "engine/lexicon/PhonemeSet.h"

namespace {

// Must agree with the getters' switches: a new language needs a case here and in both of them.
LanguageType LanguageOfSet(int setId) {
  switch (setId) {
    case CPhonemeSetQEP5::kSetId: return English;
    case CPhonemeSetQCP::kSetId: return Mandarin;
    case CPhonemeSetQJP::kSetId: return Japanese;
  }
  // Stands for no language, so that the getters fall through to null; 0 must therefore stay unused
  // as a language value.
  return static_cast<LanguageType>(0);
}

}  // namespace

// The language given here sets each classifier's output count, which a later load does not choose.
EngineClassifiers::EngineClassifiers()
    : m_frameEnglish(English),
      m_frameMandarin(Mandarin),
      m_frameJapanese(Japanese),
      m_phonEnglish(English),
      m_phonMandarin(Mandarin),
      m_phonJapanese(Japanese) {}

int EngineClassifiers::LoadModelFile(const std::string& path, int type) {
  switch (type) {
    case FrameClassifierEnglish: return m_frameEnglish.LoadFromFile(path);
    case FrameClassifierMandarin: return m_frameMandarin.LoadFromFile(path);
    case FrameClassifierJapanese: return m_frameJapanese.LoadFromFile(path);
    case ToneClassifierMandarin: return m_tone.LoadFromFile(path);
    case UtteranceGoodness: return m_goodness.LoadFromFile(path);
    case PhonClassifierEnglish: return m_phonEnglish.LoadFromFile(path);
    case PhonClassifierMandarin: return m_phonMandarin.LoadFromFile(path);
    case PhonClassifierJapanese: return m_phonJapanese.LoadFromFile(path);
  }
  return -1;
}

DLFrameClassifier* EngineClassifiers::GetFrameClassifier(LanguageType language) {
  switch (language) {
    case English: return &m_frameEnglish;
    case Mandarin: return &m_frameMandarin;
    case Japanese: return &m_frameJapanese;
  }
  // Callers must test for null; other results point at members, so they last only as long as this
  // object and must not be deleted.
  return nullptr;
}

DLFrameClassifier* EngineClassifiers::GetFrameClassifierForSet(int setId) {
  return GetFrameClassifier(LanguageOfSet(setId));
}

DLPhonClassifier* EngineClassifiers::GetPhonClassifier(LanguageType language) {
  switch (language) {
    case English: return &m_phonEnglish;
    case Mandarin: return &m_phonMandarin;
    case Japanese: return &m_phonJapanese;
  }
  return nullptr;
}

DLPhonClassifier* EngineClassifiers::GetPhonClassifierForSet(int setId) {
  return GetPhonClassifier(LanguageOfSet(setId));
}
