/*
 * Turns a recording into a string of phonemes with start and end samples. LoadAndAnnotate computes
 * features for each frame, scores them into one row of state probabilities per frame and hands the
 * table to EmitPhonemes, which picks a winning symbol per row and keeps those that persist. The
 * phoneme string and the two position tables are filled in step, so entry i of each belongs to the
 * same phoneme. Members are written only once scoring has succeeded.
 */
#include "engine/analysis/AnnotatedAudio.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/core/EngineLock.h"
#include "engine/decoder/FrameScoring.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"

namespace {

constexpr int kFrameStep = 220;
constexpr int kNoSymbol = -1;  // before the first frame

// The symbol whose three states sum highest; the lower index on equal sums.
int BestSymbol(const double* row, int symbols) {
  int best = 0;
  // Symbol 0 is the starting candidate, so the row must hold at least three values.
  double bestSum = row[0] + row[1] + row[2];
  for (int k = 1; k < symbols; ++k) {
    const double sum = row[3 * k] + row[3 * k + 1] + row[3 * k + 2];
    if (sum > bestSum) {
      best = k;
      bestSum = sum;
    }
  }
  return best;
}

}  // namespace

int EmitPhonemes(const CPhonemeSet& set, std::span<const double> probs, int32_t numSamples,
                 std::string& symbols, std::span<int32_t, AnnotatedAudio::kMaxPhonemes> starts,
                 std::span<int32_t, AnnotatedAudio::kMaxPhonemes> ends) {
  const int states = set.GetNumOfPhoneStates();
  // A set without states gives no frames instead of a division by zero, and an incomplete last row
  // is dropped.
  const size_t frames = states > 0 ? probs.size() / states : 0;
  symbols.clear();
  int count = 0;
  // The best symbols of frames t - 3, t - 2 and t - 1.
  int before3 = kNoSymbol, before2 = kNoSymbol, before1 = kNoSymbol;
  for (size_t t = 0; t < frames; ++t) {
    const int now = BestSymbol(probs.data() + t * states, set.GetSize());
    // Looking back two frames past the pair stops one symbol from being emitted again after a
    // one-frame slip. For best symbols a b b c b b, b is emitted at t = 2 with start 220; at t = 5
    // it is still the symbol of frame t - 3, so nothing is added.
    if (before1 == now && before1 != before2 && before1 != before3 &&
        count < AnnotatedAudio::kMaxPhonemes) {
      // t is at least 1 here: at t = 0 before1 is kNoSymbol, which equals no index, so t - 1
      // cannot wrap around.
      const auto start = static_cast<int32_t>(kFrameStep * static_cast<int64_t>(t - 1));
      if (count > 0) ends[count - 1] = start;
      symbols.push_back(set.GetSymbol(now));
      starts[count++] = start;
    }
    before3 = before2;
    before2 = before1;
    before1 = now;
  }
  // No successor closes the last phoneme. When the table is full, the last recorded one therefore
  // stretches over everything after it.
  if (count > 0) ends[count - 1] = numSamples;
  return count;
}

int AnnotatedAudio::Entry(int i) { return std::clamp(i, 0, kMaxPhonemes - 1); }

int AnnotatedAudio::LoadAndAnnotate(uint32_t numSamples, const int16_t* samples,
                                    LanguageType language) {
  // Held until return. The reset below it comes before every check, so a failed load also discards
  // an earlier annotation.
  EngineLock lock;
  *this = AnnotatedAudio();
  const CPhonemeSet* set = GetPhonemeSet(language);
  if (!set) {
    pemu::DiagError() << "Error in AnnotatedAudio::LoadAndAnnotate(), unknown Language Type\n";
    set = GetPhonemeSet(English);
  }
  const int frames = GetWaveFrameDef().GetNumOfFrames(static_cast<long>(numSamples));
  if (frames <= 0 || !samples) {
    pemu::DiagError() << "Error in AnnotatedAudio::LoadAndAnnotate(): the recording is shorter "
                         "than one frame.\n";
    return -1;
  }
  // Positions are stored as int32_t, which makes 2147483647 samples the longest recording accepted
  // and keeps the cast for EmitPhonemes exact.
  if (numSamples > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    pemu::DiagError() << "Error in AnnotatedAudio::LoadAndAnnotate(): the recording is too "
                         "long.\n";
    return -1;
  }
  DLFrameClassifier* classifier = GetEngineClassifiers().GetFrameClassifierForSet(set->GetSetId());
  std::vector<float> features(static_cast<size_t>(frames) * CSignalProcessing::kNumFeatures);
  std::vector<double> probs(static_cast<size_t>(frames) * set->GetNumOfPhoneStates());
  // The order matters: ScoreFrames reads the features that ComputeFeatures fills, and is skipped
  // when that step fails.
  if (GetSignalProcessing().ComputeFeatures(static_cast<long>(numSamples), samples, frames,
                                            features.data()) < 0 ||
      ScoreFrames(*classifier, {features.data(), frames}, 0, frames,
                  {probs.data(), set->GetNumOfPhoneStates()}) < 0) {
    pemu::DiagError() << "Error in AnnotatedAudio::LoadAndAnnotate(): the frames cannot be "
                         "scored.\n";
    return -1;
  }
  m_nFrames = frames;
  EmitPhonemes(*set, probs, static_cast<int32_t>(numSamples), m_strPhonemes, m_phonemeStart,
               m_phonemeEnd);
  return 0;
}
