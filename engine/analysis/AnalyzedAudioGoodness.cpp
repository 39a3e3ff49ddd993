// AnalyzedAudio: phoneme posteriors, Mandarin tones, syllable and utterance
// goodness, and the pronunciation-only analysis.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/EngineLock.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/nnet/DLPhonClassifier.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"

namespace {

// Turns an alignment into pronunciation scores, which it keeps in the shared m_measures. Frame
// probabilities and phone-classifier posteriors give the phoneme and utterance scores, pitch gives
// the tone probabilities, and loud, badly aligned gaps lower a syllable's goodness.
// AnalyzePronunOnly shows the order needed: old measures dropped, posteriors, energies, then the
// syllable marks that read those energies. The utterance verdict comes last, because its sixteen
// inputs are collected from the earlier steps and the complete flag has to be set. Missing models
// are reported and passed up as false or -1, while measures that do not depend on them are still
// made.
constexpr int kFeatures = AlignResult::kNumFeatures;

// Frames of a phoneme that the phone classifier sees, from its first frame.
constexpr int kPhonSampleOffsets[16] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 18, 21, 25, 31};
// Together with the four leading values this fills the tone input exactly: 4 + 64 = kNumToneInputs
// (68). Change one only with the other.
constexpr int kMaxToneFramePitches = 64;

// Frames louder than this share of the mean syllable-frame energy count as
// loud in a gap between syllables.
constexpr double kLoudGapShare = 0.5;

// A syllable's goodness falls when the gap before it is poorly aligned
// (goodness below pauseThreshold) and loud, and when its loudness is convex
// beyond convexThreshold with more than two voiced segments.
struct SyllableGoodnessRule {
  double pauseThreshold;
  double convexThreshold;
};

// The rules are static, so the returned pointer stays valid after the call. Any other language
// gives null, which the caller has to test.
const SyllableGoodnessRule* GetSyllableGoodnessRule(LanguageType language) {
  static constexpr SyllableGoodnessRule kEnglish = {0.084536, 0.0};
  static constexpr SyllableGoodnessRule kMandarin = {0.146601, 0.0};
  static constexpr SyllableGoodnessRule kJapanese = {0.181094, 2.0184e10};
  switch (language) {
    case English:
      return &kEnglish;
    case Mandarin:
      return &kMandarin;
    case Japanese:
      return &kJapanese;
  }
  return nullptr;
}

// Product of the values each raised to 1 / count, so long runs do not
// underflow; 1 for none.
template <typename Get>
double GeometricMean(int count, Get value) {
  // The root is taken of each factor before multiplying: 0.25 and 1.0 give 0.5 * 1.0 = 0.5. A
  // single value of 0 makes the whole mean 0.
  if (count <= 0) return 1.0;
  const double power = 1.0 / count;
  double mean = 1.0;
  for (int i = 0; i < count; ++i) mean *= std::pow(value(i), power);
  return mean;
}

}  // namespace

// ---- Phoneme posteriors ----------------------------------------------------------

bool AnalyzedAudio::CalculateUttPronunProb() {
  Measures& m = m_measures;
  // A failure here does not stop the method: the two means below need only the alignment, so they
  // are computed anyway and the failure is returned at the end.
  const bool posteriors = CalculatePhonProbDistr();
  const double* frameProb = Result().GetFrameProbabilities();
  const int syllables = GetNumOfSyllables();
  // The mean is nested, frames within a syllable and then syllables, so a long syllable weighs no
  // more than a short one. Two frames at 0.25 in one syllable and twenty at 1.0 in another give
  // sqrt(0.25 * 1.0) = 0.5. A syllable without frames counts as 1.
  m.uttPronunProb = GeometricMean(syllables, [&](int i) {
    const FrameRange r = SyllableFrames(i);
    return GeometricMean(r.end - r.first, [&](int k) { return frameProb[r.first + k]; });
  });
  m.meanPhonGoodness =
      GeometricMean(GetNumOfPhonemes(), [this](int i) { return GetPhonMFCCProb(i); });
  return posteriors;
}

bool AnalyzedAudio::CalculatePhonProbDistr() {
  Measures& m = m_measures;
  const int phonemes = GetNumOfPhonemes();
  const int symbols = GetSizeOfPhonemeSet();
  // The rows are sized and zeroed before anything can fail, so after an early return each phoneme
  // still has a row, holding only zeros.
  m.phonProbDistr.assign(phonemes, {});
  DLPhonClassifier* classifier = GetEngineClassifiers().GetPhonClassifierForSet(
      m_pPhonemeSet ? m_pPhonemeSet->GetSetId() : -1);
  if (!classifier) {
    pemu::DiagError() << "Error, unknown phoneme set in ViterbiAligner::PassToken()\n";
    return false;
  }
  if (!classifier->IsLoaded()) {
    pemu::DiagError()
        << "ERROR in AnalyzedAudio::CalculatePhonProbDistr(): no phone model loaded.\n";
    return false;
  }
  // Every phoneme at once: one matrix product per layer.
  constexpr int kInputs = DLPhonClassifier::kNumInputs;
  // SamplePhonemeFrames returns an array of this size, and each one is copied into a slot of
  // kInputs floats; a mismatch would shift or overrun the slots.
  static_assert(kInputs == 16 * AlignResult::kNumFeatures);
  std::vector<float> inputs(static_cast<size_t>(phonemes) * kInputs);
  for (int i = 0; i < phonemes; ++i) {
    const auto input = SamplePhonemeFrames(i);
    std::copy(input.begin(), input.end(), inputs.begin() + static_cast<ptrdiff_t>(i) * kInputs);
  }
  std::vector<double> probs(static_cast<size_t>(phonemes) * symbols);
  if (classifier->ClassifyPhons(inputs.data(), phonemes, kInputs, probs.data(), symbols) < 0) {
    return false;
  }
  std::string soundsLike(phonemes, '\0');
  std::vector<double> soundsLikeProb(phonemes, 0.0);
  for (int i = 0; i < phonemes; ++i) {
    double* row = m.phonProbDistr[i].data();
    // The classifier's output is packed at `symbols` values per phoneme, while a stored row is
    // kMaxPhonemeSymbols wide. The columns past the set's size stay 0, and the set must not
    // outgrow the row.
    std::copy_n(probs.begin() + static_cast<ptrdiff_t>(i) * symbols, symbols, row);
    // The pause, the set's last symbol, takes no part; ties go to the earlier.
    int best = 0;
    double sum = 0.0;
    for (int k = 0; k < symbols - 1; ++k) {
      sum += row[k];
      if (row[k] > row[best]) best = k;
    }
    soundsLike[i] = GetPhon(best);
    // Dividing by the sum without the pause rescales the winner: with 0.5, 0.2 and a pause of 0.3
    // the result is 0.5 / 0.7, about 0.71. The test avoids dividing by zero when the pause holds
    // all the probability.
    soundsLikeProb[i] = sum > 0.0 ? row[best] / sum : 0.0;
  }
  m.soundsLike = std::move(soundsLike);
  m.soundsLikeProb = std::move(soundsLikeProb);
  return true;
}

// Samples densely at the phoneme's start and more thinly later on. A phoneme of 10 frames fills
// nine slots (offsets 0 to 7 and 9); offset 11 lies past its end, so the loop stops and the other
// seven slots keep the zeros they were initialised with. Without features, or for an index out of
// range, the whole input is zeros.
std::array<float, 16 * AlignResult::kNumFeatures> AnalyzedAudio::SamplePhonemeFrames(int i) {
  std::array<float, 16 * kFeatures> input{};
  const float* features = Result().GetFeatures();
  if (!features || i < 0 || i >= GetNumOfPhonemes()) return input;
  const FrameRange r = FramesOf(GetPhonemeStartSampleNum(i), GetPhonemeEndSampleNum(i));
  for (int s = 0; s < 16; ++s) {
    const int frame = r.first + kPhonSampleOffsets[s];
    if (frame >= r.end) break;  // the later offsets lie further out
    std::copy_n(features + static_cast<size_t>(frame) * kFeatures, kFeatures,
                input.begin() + s * kFeatures);
  }
  return input;
}

// ---- Tones ---------------------------------------------------------------------

bool AnalyzedAudio::AnalyzeGXTone() {
  Measures& m = m_measures;
  const int syllables = GetNumOfSyllables();
  m.sylToneProb.assign(syllables, {});
  DLGXToneClassifier& classifier = GetEngineClassifiers().GetToneClassifier();
  if (!classifier.IsLoaded()) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::AnalyzeGXTone(): no tone model loaded.\n";
    return false;
  }
  for (int i = 0; i < syllables; ++i) {
    if (m.sylPitchSegments[i] > 2) continue;  // no tone to tell: all zero
    const auto input = PrepareGXToneInput(i);
    if (classifier.ClassifyTone(input.data(), m.sylToneProb[i].data()) < 0) return false;
  }
  return true;
}

std::array<int32_t, AnalyzedAudio::kNumToneInputs> AnalyzedAudio::PrepareGXToneInput(int i) {
  std::array<int32_t, kNumToneInputs> input{};
  // The layout is fixed by the classifier: four context values, then the pitches. For the first
  // and last syllable a neighbour index falls outside the utterance (-1 or the syllable count), so
  // the two helpers must accept such an index.
  input[0] = GetUttAveragePitch();
  input[1] = m_measures.meanSylLength;
  input[2] = LastPitchOfSyllable(i - 1);
  input[3] = FirstPitchOfSyllable(i + 1);
  // PrepareGXToneDataOfOneSyllable: the voiced frame pitches in order.
  int n = 4;
  if (i >= 0 && i < GetNumOfSyllables()) {
    for (int pitch : FramePitches(SyllableFrames(i))) {
      // Unvoiced frames are dropped rather than kept as gaps: pitches 0, 210, 0, 215 become 210,
      // 215 in slots 4 and 5. The next test ends the loop once 64 are stored, before a write past
      // the array.
      if (pitch <= 0) continue;
      if (n == 4 + kMaxToneFramePitches) break;
      input[n++] = pitch;
    }
  }
  return input;
}

// ---- Syllable goodness -----------------------------------------------------------

// Loud frames in the gap before each syllable and after the last one.
void AnalyzedAudio::MarkBadSpaces(bool needPitch) {
  Measures& m = m_measures;
  const int syllables = GetNumOfSyllables();
  // The limit is relative to the speaker's own loudness: with a mean syllable-frame energy of 800,
  // a frame must exceed 400. The frame energies and their mean must therefore be measured before
  // this runs.
  const double loud = kLoudGapShare * m.meanSylFrameEnergy;
  auto countLoud = [&](FrameRange r) {
    int count = 0;
    for (int f = r.first; f < r.end; ++f) {
      const bool voiced =
          !needPitch || (f < static_cast<int>(m.framePitch.size()) && m.framePitch[f] > 0);
      if (voiced && m.frameEnergy[f] > loud) ++count;
    }
    return count;
  };
  // One more gap than syllables: for three syllables, entry 0 is before the first, 1 and 2 lie
  // between them, and 3 follows the last. The table is thus never empty once this has run, which
  // PrepareUttGoodnessFeatures uses as its sign that an analysis exists.
  m.badSpaces.assign(syllables + 1, 0);
  m.badSpaces[0] = countLoud(FramesOf(0, GetUttStartSampleNum()));
  for (int j = 1; j < syllables; ++j) {
    const int c = GetSyllableStartPosition(j);
    if (c < 1) continue;
    // The gap runs from the end of the phoneme before the syllable to the start of the syllable's
    // first phoneme, hence the need for c to be at least 1.
    m.badSpaces[j] =
        countLoud(FramesOf(GetPhonemeEndSampleNum(c - 1), GetPhonemeStartSampleNum(c)));
  }
  // Only the start of this empty range is used, to turn the utterance's end sample into a frame
  // index; the gap then extends to the last frame with an energy.
  const int after = FramesOf(GetUttEndSampleNum(), GetUttEndSampleNum()).first;
  m.badSpaces[syllables] = countLoud({after, static_cast<int>(m.frameEnergy.size())});
}

void AnalyzedAudio::MarkBadSyllables(bool pronunOnly) {
  Measures& m = m_measures;
  const int syllables = GetNumOfSyllables();
  // Every syllable starts as fully good and is only ever marked down, so for an unknown language
  // all of them stay at 1.0.
  m.probGoodSyllable.assign(syllables, 1.0);
  const SyllableGoodnessRule* rule = GetSyllableGoodnessRule(m_language);
  if (!rule) {
    pemu::DiagError() << "Error in GradedAudio::MarkBadSyllables(), unknown LanguageType.\n";
    return;
  }
  MarkBadSpaces(!pronunOnly);
  for (int i = 0; i < syllables; ++i) {
    double& factor = m.probGoodSyllable[i];
    const double pause = GetPauseMFCCProb(GetSyllableStartPosition(i));
    // The penalty grows as the alignment of the gap gets worse: for English, a pause goodness of
    // 0.042268 is half the threshold and halves the factor. A quiet gap costs nothing, however
    // poorly it is aligned.
    if (pause < rule->pauseThreshold && m.badSpaces[i] > 0) factor *= pause / rule->pauseThreshold;
    if (pronunOnly) continue;
    const int segments = m.sylPitchSegments[i];
    // Three segments give 3 / 4 = 0.75 and five give 0.5. This multiplies with the pause penalty,
    // so a syllable hit by both 0.5 and 0.75 ends at 0.375.
    if (m.sylConvexity[i] > rule->convexThreshold && segments > 2) factor *= 3.0 / (segments + 1);
  }
}

// ---- Utterance goodness ----------------------------------------------------------

bool AnalyzedAudio::PrepareUttGoodnessFeatures(
    std::array<double, NUM_UTT_GOODNESS_FEATURES>& features) {
  if (m_language != English && m_language != Mandarin && m_language != Japanese) {
    pemu::DiagError()
        << "Error in AnalyzedAudio::PrepareUttGoodnessFeatures(), unknown LanguageType.\n";
    return false;
  }
  const Measures& m = m_measures;
  if (m.badSpaces.empty()) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::PrepareUttGoodnessFeatures(): no analysis.\n";
    return false;
  }
  const int syllables = GetNumOfSyllables();
  const int phonemes = GetNumOfPhonemes();
  // The position of each value is the classifier's input layout. Reordering or replacing one calls
  // for a model trained on the new layout, even though the code would still compile.
  features = {m_language == English ? 1.0 : 0.0,
              m_language == Mandarin ? 1.0 : 0.0,
              m_language == Japanese ? 1.0 : 0.0,
              static_cast<double>(GetNumFrames()),
              static_cast<double>(phonemes),
              static_cast<double>(syllables),
              static_cast<double>(m.badSpaces[0]),
              static_cast<double>(m.badSpaces[syllables]),
              static_cast<double>(m.loudFramesBefore),
              static_cast<double>(m.loudFramesAfter),
              GetPauseMFCCProb(0),
              GetPauseMFCCProb(phonemes),
              GetLogProbOfAlign(),
              m.speechUttEnergyRatio,
              m.uttPronunProb,
              m.meanPhonGoodness};
  return true;
}

double AnalyzedAudio::GetProbOfGoodAlignment() {
  EngineLock lock;
  // Checked first because the features could still be filled after an analysis that lacked a
  // classifier, and would then be judged on incomplete measures.
  if (!m_measures.complete) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::GetProbOfGoodAlignment(): the utterance has "
                         "no complete analysis.\n";
    return -1.0;
  }
  std::array<double, NUM_UTT_GOODNESS_FEATURES> features{};
  if (!PrepareUttGoodnessFeatures(features)) return -1.0;
  UGClassifier& classifier = GetEngineClassifiers().GetUGClassifier();
  if (!classifier.IsLoaded()) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::GetProbOfGoodAlignment(): no utterance-goodness "
                         "model loaded.\n";
    return -1.0;
  }
  return classifier.ClassifyUtteranceGoodness(features.data());
}

// ---- Frame probabilities -----------------------------------------------------------

double AnalyzedAudio::GetFrameMaxPhonStateProb(int frame, int& index) const {
  if (!m_pAlignResult || frame < 0 || frame >= m_pAlignResult->GetNumFrames() ||
      !m_pAlignResult->GetFrameStateProbs()) {
    return 0.0;
  }
  const double* row = m_pAlignResult->GetFrameStateProbs(frame);
  double best = 0.0;
  index = -1;
  for (int k = 0; k < m_pAlignResult->GetNumPhoneStates(); ++k) {
    if (row[k] > best) {
      best = row[k];
      index = k;
    }
  }
  return best;
}

// Yields four frame means: m1 is the margin inside the phonemes, m2 the margin and m3 the log
// probability over all frames but the last, and m4 the log probability within the utterance. All
// four stay 0 when there are no frame probabilities.
void AnalyzedAudio::ComputeFrameProbabilityMetrics(double& m1, double& m2, double& m3, double& m4) {
  m1 = m2 = m3 = m4 = 0.0;
  const int frames = GetNumFrames();
  const int* aligned = GetFrameAlignedPhoneStateIdxArry();
  if (!aligned || !Result().GetFrameStateProbs()) return;
  auto alignedProb = [&](int f) { return Result().GetFrameStateProbs(f)[aligned[f]]; };
  // How far the aligned state falls short of the frame's best: 0.6 against 0.45 gives 0.15, and 0
  // means that the aligner's state was itself the most probable.
  auto margin = [&](int f) {
    int index = 0;
    return GetFrameMaxPhonStateProb(f, index) - alignedProb(f);
  };
  auto logProb = [&](int f) { return std::log(alignedProb(f)); };
  // The mean of a per-frame value over frames [first, end); 0 for none.
  struct Mean {
    double sum = 0.0;
    int count = 0;
    double Get() const { return count > 0 ? sum / count : 0.0; }
  };
  auto add = [](Mean& mean, FrameRange r, auto value) {
    // Sums and counts build up over several calls, so m1 weighs each phoneme by its number of
    // frames. An empty or reversed range adds nothing to either.
    for (int f = r.first; f < r.end; ++f) mean.sum += value(f);
    mean.count += std::max(r.end - r.first, 0);
  };

  Mean inside;
  for (int i = 0; i < GetNumOfPhonemes(); ++i) {
    add(inside, FramesOf(GetPhonemeStartSampleNum(i), GetPhonemeEndSampleNum(i)), margin);
  }
  Mean allMargins, allLogs, utterance;
  const FrameRange allButLast{0, std::max(frames - 1, 0)};
  add(allMargins, allButLast, margin);
  add(allLogs, allButLast, logProb);
  FrameRange span = FramesOf(GetUttStartSampleNum(), GetUttEndSampleNum());
  // Keeps the last frame out of the utterance mean as well, in line with the two means above it.
  span.end = std::min(span.end, allButLast.end);
  add(utterance, span, logProb);
  m1 = inside.Get();
  m2 = allMargins.Get();
  m3 = allLogs.Get();
  m4 = utterance.Get();
}

// ---- Pronunciation only ------------------------------------------------------------

int AnalyzedAudio::AnalyzePronunOnly(const int16_t* samples) {
  EngineLock lock;
  // Dropped before the check, so a refused call leaves no measures of an earlier analysis behind
  // to be read as current.
  ReleaseMemory();
  if (!CanAnalyze(samples, "AnalyzePronunOnly")) return -1;
  const bool complete = CalculateUttPronunProb();
  AnalyzeIntensity(Samples(samples));
  MarkBadSyllables(true);
  m_measures.complete = complete;
  return complete ? 0 : -1;
}

// ---- Getters -------------------------------------------------------------------

const double* AnalyzedAudio::GetPhonProbDistrArry(int i) {
  // An index out of range gets a shared row of zeros rather than null, so the caller can read all
  // kMaxPhonemeSymbols entries without a test. A pointer to a real row lasts only until the
  // measures are dropped or rebuilt.
  static const std::array<double, kMaxPhonemeSymbols> kNone{};
  const auto& rows = m_measures.phonProbDistr;
  return i >= 0 && i < static_cast<int>(rows.size()) ? rows[i].data() : kNone.data();
}

const char* AnalyzedAudio::GetSoundsLikePhonemes() const { return m_measures.soundsLike.c_str(); }

double AnalyzedAudio::GetSoundsLikePhonProb(int i) const {
  const auto& p = m_measures.soundsLikeProb;
  return i >= 0 && i < static_cast<int>(p.size()) ? p[i] : 0.0;
}

double AnalyzedAudio::GetUttPronunProb() const { return m_measures.uttPronunProb; }

double AnalyzedAudio::GetMeanPhonGoodness() const { return m_measures.meanPhonGoodness; }

double AnalyzedAudio::ProbGoodSyllable(int i) {
  const auto& p = m_measures.probGoodSyllable;
  // The fallback is 1.0, the value of an unpenalised syllable, so a missing entry does not lower a
  // product of goodness values.
  return i >= 0 && i < static_cast<int>(p.size()) ? p[i] : 1.0;
}

int AnalyzedAudio::GetNumOfBadSpaces(int gap) const {
  const auto& b = m_measures.badSpaces;
  return gap >= 0 && gap < static_cast<int>(b.size()) ? b[gap] : 0;
}
