/*
 * Aligns a recording to the best of its candidate sentences and answers queries from the outcome.
 * A candidate has the same index in the aligner, the text array and the call-index array, so the
 * index the aligner returns selects the matched text and call. The alignment calls first swap in
 * an empty result through StartAlignment and then run AlignWith; both helpers rely on the caller
 * holding the engine lock. The alignment getters that return values read through Result(), which
 * supplies a shared empty result when the object has none.
 */
#include "engine/analysis/AnalyzedAudio.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/analysis/Prosody.h"
#include "engine/analysis/WebRtcNs.h"
#include "engine/core/EngineLock.h"
#include "engine/decoder/ViterbiAligner.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/lexicon/SonexDictionary.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/SampleRate.h"

namespace {

constexpr double kHighPassCutoff = 80.0;  // Hz

}  // namespace

// ---- Engine resources -------------------------------------------------------

void AnalyzedAudio::LoadResourceInFolderPath(const std::string& folder) {
  EngineLock lock;
  LoadDictionaries(folder);
}

int AnalyzedAudio::LoadModelFile(const std::string& path, int modelFileType) {
  EngineLock lock;
  return GetEngineClassifiers().LoadModelFile(path, modelFileType);
}

// Loads the file into a local set of classifiers that is discarded on return, so only the return
// code survives and the engine's own classifiers are not replaced.
int AnalyzedAudio::CheckModelFile(const std::string& path, int modelFileType) {
  EngineClassifiers scratch;
  return scratch.LoadModelFile(path, modelFileType);
}

// The suppressor refuses 22050 Hz; at 16000 Hz it works on 160-sample
// blocks, which is what it is given here.
int AnalyzedAudio::NoiseReduction(int16_t* samples, int numSamples, int policy) {
  constexpr uint32_t kSuppressorRate = 16000;
  constexpr int kBlock = 160;
  if (!samples || numSamples <= 0) return -1;
  // The deleter frees the suppressor on the early returns below as well. Those returns all come
  // before the loop, so a result of -1 leaves the samples unchanged.
  std::unique_ptr<NsHandle, void (*)(NsHandle*)> ns(WebRtcNs_Create(), WebRtcNs_Free);
  if (!ns || WebRtcNs_Init(ns.get(), kSuppressorRate) != 0) {
    pemu::DiagOutput() << "WebRtcNs_Init fail\n";
    return -1;
  }
  if (WebRtcNs_set_policy(ns.get(), policy) != 0) {
    pemu::DiagOutput() << "WebRtcNs_set_policy fail\n";
    return -1;
  }
  float block[kBlock];
  // The suppressor takes an array of band pointers; with a single band, the same block serves as
  // input and output.
  float* bands[1] = {block};
  // Only whole blocks are processed: 400 samples give blocks at 0 and 160, and the last 80 samples
  // stay as they were.
  for (int start = 0; start + kBlock <= numSamples; start += kBlock) {
    int16_t* s = samples + start;
    std::copy_n(s, kBlock, block);
    WebRtcNs_Analyze(ns.get(), block);
    WebRtcNs_Process(ns.get(), bands, 1, bands);
    for (int i = 0; i < kBlock; ++i) {
      // The clamp must come before the narrowing cast: an output of 32767.6 rounds to 32768, which
      // does not fit 16 bits and would turn into a large negative sample.
      s[i] = static_cast<int16_t>(std::clamp(std::lround(block[i]), -32768L, 32767L));
    }
  }
  return 1;
}

// ---- Object and candidates --------------------------------------------------

AnalyzedAudio::AnalyzedAudio(LanguageType language)
    : m_pViterbiAligner(std::make_unique<ViterbiAligner>()), m_language(language) {
  m_pPhonemeSet = GetPhonemeSet(language);
  m_pDictionary = GetDictionary(language);
  // If either resource is absent both pointers are cleared, so AddPossibleSentence, which tests
  // the dictionary, and AlignWith, which tests the phoneme set, refuse together.
  if (!m_pPhonemeSet || !m_pDictionary) {
    m_pPhonemeSet = nullptr;
    m_pDictionary = nullptr;
    pemu::DiagError() << "Error in AnalyzedAudio::AnalyzedAudio(), unknown Language Type\n";
  }
}

AnalyzedAudio::~AnalyzedAudio() { ReleaseMemory(); }

// The assignment does the real copying; it creates the aligner itself, so it can run on an object
// that does not have one yet.
AnalyzedAudio::AnalyzedAudio(const AnalyzedAudio& other)
    : AlignedAudio(other), StudentAnalysis(other), m_language(other.m_language) {
  *this = other;
}

// The candidates are parsed sentences that share their words with the
// dictionary, so copying them is cheap; the copy's aligner builds its own
// network at its first alignment.
AnalyzedAudio& AnalyzedAudio::operator=(const AnalyzedAudio& other) {
  // Without this test, self-assignment would clear the measures and replace the aligner before
  // either had been copied.
  if (this == &other) return *this;
  ReleaseMemory();
  m_pPhonemeSet = other.m_pPhonemeSet;
  m_pDictionary = other.m_pDictionary;
  m_pViterbiAligner = std::make_unique<ViterbiAligner>();
  // Sentences are added in the source's order, which keeps the new aligner's indices in step with
  // the text and call-index arrays copied below.
  for (int i = 0; i < other.m_pViterbiAligner->GetNumOfSentences(); ++i) {
    m_pViterbiAligner->AddSentence(
        std::make_unique<ParsedSentence>(other.m_pViterbiAligner->GetSentence(i)));
  }
  m_language = other.m_language;
  m_dNumOfPossibleSentences = other.m_dNumOfPossibleSentences;
  m_strPossibleSentences = other.m_strPossibleSentences;
  m_candidateCallIndex = other.m_candidateCallIndex;
  m_nAddCalls = other.m_nAddCalls;
  m_nMatchedCallIndex = other.m_nMatchedCallIndex;
  m_pAlignResult =
      other.m_pAlignResult ? std::make_unique<AlignResult>(*other.m_pAlignResult) : nullptr;
  m_nNumOfSamples = other.m_nNumOfSamples;
  m_framePitchOfAlignment = other.m_framePitchOfAlignment;
  m_measures = other.m_measures;
  return *this;
}

int AnalyzedAudio::AddPossibleSentence(std::wstring sentence) {
  EngineLock lock;
  // Counted before any refusal, so the number identifies the caller's call and not the candidate.
  // If call 0 is accepted, call 1 refused and call 2 accepted, candidate 1 records call 2.
  const int call = m_nAddCalls++;
  if (m_dNumOfPossibleSentences >= kMaxPossibleSentences) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::AddPossibleSentence(): Too many sentences!\n";
    return -1;
  }
  if (!m_pDictionary) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::AddPossibleSentence(): unknown Language Type\n";
    return -1;
  }
  auto parsed = std::make_unique<ParsedSentence>();
  const int parsedResult = m_pDictionary->ParseSentence(sentence, *parsed);
  // The offset keeps parser errors apart from this method's own -1: a parser code of -1 comes back
  // as -101.
  if (parsedResult < 0) return parsedResult - 100;
  // The aligner takes the sentence first; if it refuses, the arrays and the count stay as they
  // were and the indices still agree.
  if (m_pViterbiAligner->AddSentence(std::move(parsed)) < 0) return -1;
  m_strPossibleSentences[m_dNumOfPossibleSentences] = std::move(sentence);
  m_candidateCallIndex[m_dNumOfPossibleSentences] = call;
  return ++m_dNumOfPossibleSentences;
}

// ---- Alignment --------------------------------------------------------------

int AnalyzedAudio::Align(uint32_t numSamples, int16_t* samples) {
  return FilterAndAlign(numSamples, samples, false);
}

int AnalyzedAudio::AlignForAnalysis(uint32_t numSamples, int16_t* samples) {
  return FilterAndAlign(numSamples, samples, true);
}

// Shared body of Align and AlignForAnalysis. The old result is dropped before any check, so a
// failed call leaves an empty result and not the previous one. Filtering also precedes the
// candidate check, so the samples are altered even when the call then returns -1 for lack of
// candidates.
int AnalyzedAudio::FilterAndAlign(uint32_t numSamples, int16_t* samples, bool trackPitch) {
  EngineLock lock;
  StartAlignment();
  if (numSamples != 0 && samples) {
    HighPassFilter(samples, numSamples, kHighPassCutoff, pemu::kSampleRate);
  }
  if (m_dNumOfPossibleSentences <= 0) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::Align(), m_dNumOfPossibleSentences <= 0\n";
    return -1;
  }
  if (numSamples == 0 || !samples) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::Align(), dNumOfSamples <= 0\n";
    return -1;
  }
  if (!trackPitch) return AlignWith(*this, numSamples, samples);
  // The tracker reads the filtered samples, as the aligner does, and nothing
  // of the engine's shared state; both threads end here.
  std::vector<int> pitch;
  int matched = -1;
  {
    const std::span<const int16_t> filtered(samples, static_cast<size_t>(std::max(
                                                         static_cast<int>(numSamples), 0)));
    const int frames = GetWaveFrameDef().GetNumOfFrames(static_cast<long>(numSamples));
    // The thread writes pitch by reference and is joined when this block closes. That is why pitch
    // is declared outside the block, and why it may be read only after it; filtered and frames are
    // declared before the thread, so they outlive it.
    std::jthread tracker([&] { pitch = prosody::ComputeFramePitch(filtered, frames); });
    matched = AlignWith(*this, numSamples, samples);
  }
  // Without a match the pitch track is discarded, and the member stays empty as StartAlignment
  // left it.
  if (matched >= 0) m_framePitchOfAlignment = std::move(pitch);
  return matched;
}

int AnalyzedAudio::AlignAgainstTutor(AnalyzedAudio& tutor, uint32_t numSamples, int16_t* samples) {
  EngineLock lock;
  StartAlignment();
  // AlignWith runs the tutor's aligner with this object's phoneme set, so both objects must use
  // the same language.
  if (tutor.m_language != m_language) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::AlignAgainstTutor(): tutor and student "
                         "languages differ\n";
    return -1;
  }
  return AlignWith(tutor, numSamples, samples);
}

void AnalyzedAudio::StartAlignment() {
  if (m_pAlignResult) {
    // The measures go before the result they were made from, the order that ReleaseMemory
    // requires.
    ReleaseMemory();
    m_pAlignResult.reset();
  }
  // From here on the result is not null, which AlignWith depends on when it dereferences the
  // pointer.
  m_pAlignResult = std::make_unique<AlignResult>();
  m_nMatchedCallIndex = -1;
  m_framePitchOfAlignment.reset();
}

void AnalyzedAudio::AdoptAlignResult(std::unique_ptr<AlignResult> result, uint32_t numSamples) {
  EngineLock lock;
  StartAlignment();
  // Takes ownership of the given result; a null one leaves the empty result just created. The
  // matched call index stays -1 in both cases.
  if (result) m_pAlignResult = std::move(result);
  m_nNumOfSamples = static_cast<int>(numSamples);
}

// The result copies the matched text, words and path, so it does not depend
// on the owner of the candidates once the alignment is done.
int AnalyzedAudio::AlignWith(AnalyzedAudio& owner, uint32_t numSamples, const int16_t* samples) {
  m_nNumOfSamples = static_cast<int>(numSamples);
  if (!m_pPhonemeSet) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::Align(): unknown Language Type\n";
    return -1;
  }
  // The aligner and candidates are the owner's, while the phoneme set and the result written to
  // are this object's.
  const int matched =
      owner.m_pViterbiAligner->Align(*m_pPhonemeSet, numSamples, samples, *m_pAlignResult);
  if (matched >= 0) {
    m_pAlignResult->SetMatchedSentence(owner.m_strPossibleSentences[matched]);
    m_nMatchedCallIndex = owner.m_candidateCallIndex[matched];
  }
  return matched;
}

// First-order RC high-pass in place, from the 16-bit values already stored.
void AnalyzedAudio::HighPassFilter(int16_t* samples, uint64_t count, double cutoff, double rate) {
  // The first sample passes through unchanged because it has no predecessor, so fewer than two
  // samples leave nothing to filter.
  if (count < 2) return;
  const double rc = 1.0 / (cutoff * 6.28318530718);
  // With a cutoff of 80 and a rate of 22050, alpha is about 0.978. A constant input of 1000, 1000,
  // 1000 then becomes 1000, 977, 955 and keeps decaying toward 0.
  const double alpha = rc / (rc + 1.0 / rate);
  int16_t previousInput = samples[0];
  for (uint64_t i = 1; i < count; ++i) {
    const int16_t input = samples[i];
    // samples[i - 1] already holds the filtered output, so the original value of that sample has
    // to come from previousInput.
    const double v =
        std::trunc(alpha * (samples[i - 1] + static_cast<double>(input) - previousInput));
    samples[i] = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
    previousInput = input;
  }
}

void AnalyzedAudio::ReleaseMemory() { m_measures = Measures{}; }

// ---- Phoneme set ------------------------------------------------------------

int AnalyzedAudio::GetSizeOfPhonemeSet() const {
  return m_pPhonemeSet ? m_pPhonemeSet->GetSize() : 0;
}

char AnalyzedAudio::GetPhon(int i) const {
  // The range test also covers a missing phoneme set, whose size counts as 0, so the pointer is
  // not dereferenced when null.
  return i >= 0 && i < GetSizeOfPhonemeSet() ? m_pPhonemeSet->GetSymbol(i) : '\0';
}

// ---- Alignment result -------------------------------------------------------

const AlignResult& AnalyzedAudio::Result() const {
  // One const empty result is shared by all objects. The accessors that return writable pointers
  // cannot use it and test m_pAlignResult themselves.
  static const AlignResult none;
  return m_pAlignResult ? *m_pAlignResult : none;
}

int AnalyzedAudio::GetMatchedSentenceIndex() const { return Result().GetMatchedSentenceIndex(); }

std::wstring AnalyzedAudio::GetWordOfMatchedSentence(int i) { return Result().GetWord(i); }

int AnalyzedAudio::GetNumFrames() const { return Result().GetNumFrames(); }

double AnalyzedAudio::GetLogProbOfAlign() const { return Result().GetMeanLogProb(); }

double AnalyzedAudio::GetPhonMFCCProb(int i) const { return Result().GetPhonemeGoodness(i); }

double AnalyzedAudio::GetPauseMFCCProb(int i) const { return Result().GetGapGoodness(i); }

double* AnalyzedAudio::GetFramePhonSateProbArry() {
  return m_pAlignResult ? m_pAlignResult->GetFrameStateProbs() : nullptr;
}

int* AnalyzedAudio::GetFrameAlignedPhoneStateIdxArry() {
  return m_pAlignResult ? m_pAlignResult->GetAlignedStates() : nullptr;
}

// ---- AlignedAudio: alignment ------------------------------------------------

char* AnalyzedAudio::GetPhonemes() {
  // The return type is a writable char pointer, so a static one-character buffer supplies the
  // empty string.
  static char none[1] = {'\0'};
  return m_pAlignResult ? m_pAlignResult->GetPhonemes() : none;
}

std::wstring AnalyzedAudio::GetMatchedSentence() { return Result().GetMatchedSentence(); }

int AnalyzedAudio::GetNumOfPhonemes() { return Result().GetNumOfPhonemes(); }

int AnalyzedAudio::GetNumOfSyllables() { return Result().GetNumOfSyllables(); }

int AnalyzedAudio::GetNumOfWords() { return Result().GetNumOfWords(); }

int AnalyzedAudio::GetPhonemeStartSampleNum(int i) { return Result().GetPhonemeStart(i); }

int AnalyzedAudio::GetPhonemeEndSampleNum(int i) { return Result().GetPhonemeEnd(i); }

int AnalyzedAudio::GetUttStartSampleNum() {
  return GetNumOfPhonemes() > 0 ? Result().GetPhonemeStart(0) : 0;
}

int AnalyzedAudio::GetUttEndSampleNum() {
  const int count = GetNumOfPhonemes();
  // The count test keeps an empty result from asking for phoneme -1.
  return count > 0 ? Result().GetPhonemeEnd(count - 1) : 0;
}

int AnalyzedAudio::GetSyllableStartPosition(int i) { return Result().GetSyllableStart(i); }

int AnalyzedAudio::GetWordStartPosition(int i) { return Result().GetWordStart(i); }

int AnalyzedAudio::GetSyllableToneOrStress(int i) { return Result().GetSyllableToneOrStress(i); }
