// AnalyzedAudio: the analysis flow and the prosody of the aligned recording
// (pitch, timing, loudness, voiced segments, display series).
#include <algorithm>
#include <numeric>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/analysis/Prosody.h"
#include "engine/core/EngineLock.h"
#include "engine/stored/AlignInfo.h"
#include "platform/base/Diagnostics.h"

namespace {

// Turns an aligned recording into prosody measures kept in m_measures, which the getters at the
// end read back by index. Analyze drives the flow: pitch per frame and syllable first, then
// durations, then energies, and last the utterance segments and display series, which reuse the
// frame pitches and energies stored before. Sample positions from the alignment become frame
// ranges through FramesOf and SyllableFrames, and FramePitches and FrameEnergies cut the stored
// series to those ranges. The getters compute nothing new apart from a word's mean pitch, so they
// depend on an earlier analysis.
constexpr int kFrameStep = prosody::kFrameStep;
// Frames louder than this share of the mean syllable-frame energy count as
// loud before and after the utterance.
constexpr double kLoudOutsideShare = 0.3;

template <typename T>
T At(const std::vector<T>& v, int i, T none = T{}) {
  // An index outside the vector yields `none`, so callers may ask for a neighbour or an unfilled
  // measure without checking first.
  return i >= 0 && i < static_cast<int>(v.size()) ? v[i] : none;
}

template <typename T, size_t N>
T At(const std::array<T, N>& a, int i) {
  return i >= 0 && i < static_cast<int>(N) ? a[i] : T{};
}

}  // namespace

// ---- Analysis flow -------------------------------------------------------------

int AnalyzedAudio::Analyze(uint32_t, const int16_t* samples) {
  // Held for the whole analysis. CalculateSignalNoiseRatio, reached through AnalyzeIntensity,
  // takes the lock again on the same thread, so EngineLock has to allow nesting.
  EngineLock lock;
  ReleaseMemory();
  if (!CanAnalyze(samples, "Analyze")) return -1;
  const std::span<const int16_t> audio = Samples(samples);
  bool complete = CalculateUttPronunProb();
  // The call stands left of && so that pitch is analysed even when the pronunciation step failed;
  // swapping the operands would skip it and leave the later steps without frame pitches.
  complete = AnalyzePitch(audio) && complete;
  AnalyzeTiming();
  AnalyzeIntensity(audio);
  // Needs framePitch from AnalyzePitch and frameEnergy and noiseEnergy from AnalyzeIntensity, so
  // it cannot move above them.
  CountUttPichSegments();
  MarkBadSyllables(false);
  GenerarteWaveformContour(audio);
  GeneratePitchAndIntensityContour();
  m_measures.complete = complete;
  // An incomplete analysis returns -1 only after the remaining steps have run, so the measures are
  // filled in that case too.
  return complete ? 0 : -1;
}

// The alignment is checked before the samples, and the first problem found is the one logged;
// `operation` serves only the message.
bool AnalyzedAudio::CanAnalyze(const int16_t* samples, const char* operation) {
  if (GetNumOfPhonemes() == 0 || GetNumOfSyllables() == 0 || GetNumFrames() == 0) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::" << operation
                      << "(): no alignment with a syllable to analyse.\n";
    return false;
  }
  if (!samples || m_nNumOfSamples <= 0) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::" << operation << "(): no samples.\n";
    return false;
  }
  return true;
}

std::span<const int16_t> AnalyzedAudio::Samples(const int16_t* samples) const {
  // A negative count would turn into a huge size_t, so it is raised to 0. The buffer must hold at
  // least m_nNumOfSamples samples.
  return {samples, static_cast<size_t>(std::max(m_nNumOfSamples, 0))};
}

// Converts sample positions to a half-open frame range, rounding both down: a start 2.5 steps in
// and an end 4.9 steps in give frames 2 and 3.
AnalyzedAudio::FrameRange AnalyzedAudio::FramesOf(int startSample, int endSample) const {
  const int frames = GetNumFrames();
  const int first = std::clamp(startSample / kFrameStep, 0, frames);
  // Using `first` as the lower bound makes a reversed or very short stretch an empty range, never
  // one of negative length.
  return {first, std::clamp(endSample / kFrameStep, first, frames)};
}

// A syllable runs up to the phoneme before the next one's start, and the last takes all that
// remain: starts 0, 2, 5 among 7 phonemes give last phonemes 1, 4, 6.
int AnalyzedAudio::LastPhonemeOfSyllable(int i) {
  return i + 1 < GetNumOfSyllables() ? GetSyllableStartPosition(i + 1) - 1 : GetNumOfPhonemes() - 1;
}

// Does not check i; callers keep it within the syllables.
AnalyzedAudio::FrameRange AnalyzedAudio::SyllableFrames(int i) {
  return FramesOf(GetPhonemeStartSampleNum(GetSyllableStartPosition(i)),
                  GetPhonemeEndSampleNum(LastPhonemeOfSyllable(i)));
}

// ---- Pitch ---------------------------------------------------------------------

bool AnalyzedAudio::AnalyzePitch(std::span<const int16_t> samples) {
  // Pitches that came with the alignment are preferred; they are computed from the samples only
  // when there are none.
  m_measures.framePitch = m_framePitchOfAlignment
                              ? *m_framePitchOfAlignment
                              : prosody::ComputeFramePitch(samples, GetNumFrames());
  AnalyzeSylPitch();
  const bool tones = m_language != Mandarin || AnalyzeGXTone();
  // Runs even when the tone analysis failed, so word pitches remain available.
  SetWordStartSyllable();
  return tones;
}

void AnalyzedAudio::AnalyzeSylPitch() {
  Measures& m = m_measures;
  const int syllables = GetNumOfSyllables();
  const prosody::PitchSegmentRule rule = prosody::GetPitchSegmentRule(m_language);
  m.sylPitch.assign(syllables, 0);
  m.sylPitchSegments.assign(syllables, 0);
  m.sylPitchGapTotal.assign(syllables, 0);
  m.sylVoicedFrames.assign(syllables, 0);
  long long frames = 0;
  for (int i = 0; i < syllables; ++i) {
    const FrameRange r = SyllableFrames(i);
    const std::span<const int> pitch = FramePitches(r);
    // An empty range keeps the pitch of its first frame.
    m.sylPitch[i] = pitch.empty() ? At(m.framePitch, r.first) : prosody::MaxPitch(pitch);
    const prosody::SyllableVoicing voicing = prosody::AnalyzePitchSegAndGap(pitch, rule);
    m.sylPitchSegments[i] = voicing.segments;
    m.sylPitchGapTotal[i] = voicing.gapTotal;
    m.sylVoicedFrames[i] = voicing.voicedFrames;
    // Counts the syllable's whole range, voiced or not, even where the pitch series is shorter.
    frames += r.end - r.first;
  }
  // In frames, rounded down: syllables of 10, 12 and 15 frames give 37 / 3 = 12.
  m.meanSylLength = syllables > 0 ? static_cast<int>(frames / syllables) : 0;
}

// Clips the range to the stored series, which may be shorter than the frame count. The span points
// into m_measures and is invalid once framePitch is reassigned.
std::span<const int> AnalyzedAudio::FramePitches(FrameRange r) const {
  const std::vector<int>& pitch = m_measures.framePitch;
  const size_t first = std::min(static_cast<size_t>(r.first), pitch.size());
  const size_t end = std::clamp(static_cast<size_t>(r.end), first, pitch.size());
  return std::span<const int>(pitch).subspan(first, end - first);
}

std::span<const double> AnalyzedAudio::FrameEnergies(FrameRange r) const {
  const std::vector<double>& energy = m_measures.frameEnergy;
  const size_t first = std::min(static_cast<size_t>(r.first), energy.size());
  const size_t end = std::clamp(static_cast<size_t>(r.end), first, energy.size());
  return std::span<const double>(energy).subspan(first, end - first);
}

int AnalyzedAudio::FirstPitchOfSyllable(int i) {
  // SyllableFrames does not check its index, so a neighbour before the first or after the last
  // syllable is answered here with 0.
  if (i < 0 || i >= GetNumOfSyllables()) return 0;
  return prosody::FirstVoicedPitch(FramePitches(SyllableFrames(i)));
}

int AnalyzedAudio::LastPitchOfSyllable(int i) {
  if (i < 0 || i >= GetNumOfSyllables()) return 0;
  return prosody::LastVoicedPitch(FramePitches(SyllableFrames(i)));
}

// A cursor over the syllables: each word starts at the first syllable that
// does not begin before the word.
void AnalyzedAudio::SetWordStartSyllable() {
  Measures& m = m_measures;
  const int words = GetNumOfWords();
  const int syllables = GetNumOfSyllables();
  m.wordStartSyllable.assign(words, 0);
  m.wordNumSyllables.assign(words, 0);
  int cursor = 0;
  for (int j = 0; j < words; ++j) {
    // The cursor never moves back, which relies on word starts in ascending order. Syllables
    // starting at phonemes 0, 2, 4 and words at 0, 4 give word start syllables 0 and 2.
    while (cursor < syllables && GetSyllableStartPosition(cursor) < GetWordStartPosition(j)) {
      ++cursor;
    }
    m.wordStartSyllable[j] = cursor;
  }
  for (int j = 0; j < words; ++j) {
    // The last word takes all remaining syllables. Two words sharing a start syllable leave the
    // earlier one with a count of 0.
    const int next = j + 1 < words ? m.wordStartSyllable[j + 1] : syllables;
    m.wordNumSyllables[j] = next - m.wordStartSyllable[j];
  }
}

// ---- Timing and intensity ------------------------------------------------------

void AnalyzedAudio::AnalyzeTiming() {
  const int syllables = GetNumOfSyllables();
  m_measures.sylDuration.assign(syllables, 0);
  for (int i = 0; i < syllables; ++i) {
    // In samples, unlike meanSylLength, which is in frames.
    m_measures.sylDuration[i] = GetPhonemeEndSampleNum(LastPhonemeOfSyllable(i)) -
                                GetPhonemeStartSampleNum(GetSyllableStartPosition(i));
  }
}

void AnalyzedAudio::AnalyzeIntensity(std::span<const int16_t> samples) {
  Measures& m = m_measures;
  const int frames = GetNumFrames();
  m.frameEnergy = prosody::ComputeFrameEnergies(samples, frames);
  const std::vector<double>& energy = m.frameEnergy;
  // The mean of the last three frames stands for the background noise; recordings of three frames
  // or fewer get 0.
  m.noiseEnergy =
      frames > 3 ? (energy[frames - 1] + energy[frames - 2] + energy[frames - 3]) / 3.0 : 0.0;

  const int syllables = GetNumOfSyllables();
  m.sylIntensity.assign(syllables, 0.0);
  m.sylConvexity.assign(syllables, 0.0);
  double syllableEnergy = 0.0;
  long long syllableFrames = 0;
  for (int i = 0; i < syllables; ++i) {
    const std::span<const double> e = FrameEnergies(SyllableFrames(i));
    m.sylIntensity[i] = std::max(0.0, e.empty() ? 0.0 : *std::max_element(e.begin(), e.end()));
    m.sylConvexity[i] = prosody::FindIntensityConvex(e);
    // The running sum is passed in as the initial value, so it carries over from syllable to
    // syllable.
    syllableEnergy = std::accumulate(e.begin(), e.end(), syllableEnergy);
    syllableFrames += static_cast<long long>(e.size());
  }
  // Weighted by frames, so long syllables count for more than short ones.
  m.meanSylFrameEnergy = syllableFrames > 0 ? syllableEnergy / syllableFrames : 0.0;

  const double loud = kLoudOutsideShare * m.meanSylFrameEnergy;
  auto countLoud = [loud](std::span<const double> e) {
    return static_cast<int>(
        std::count_if(e.begin(), e.end(), [loud](double v) { return v > loud; }));
  };
  const FrameRange before = FramesOf(0, GetUttStartSampleNum());
  // Only `first` of this empty range is used: it is the end sample as a clamped frame, from which
  // the range runs to the end of the recording.
  const FrameRange after{FramesOf(GetUttEndSampleNum(), GetUttEndSampleNum()).first, frames};
  m.loudFramesBefore = countLoud(FrameEnergies(before));
  m.loudFramesAfter = countLoud(FrameEnergies(after));

  const double total = std::accumulate(energy.begin(), energy.end(), 0.0);
  // Share of the recording's energy that falls inside syllables: 80 of 100 gives 0.8. A silent
  // recording gives 0.
  m.speechUttEnergyRatio = total > 0.0 ? syllableEnergy / total : 0.0;
  CalculateSignalNoiseRatio(samples.data());
}

double AnalyzedAudio::CalculateSignalNoiseRatio(const int16_t* samples) {
  EngineLock lock;
  // A reference, so the assignment below stores the result. Once positive, it is returned without
  // another computation; 0 is computed anew when samples are given.
  double& ratio = m_measures.signalNoiseRatio;
  if (ratio > 0.0 || !samples) return ratio;
  std::vector<std::pair<int, int>> phonemes;
  for (int i = 0; i < GetNumOfPhonemes(); ++i) {
    phonemes.emplace_back(GetPhonemeStartSampleNum(i), GetPhonemeEndSampleNum(i));
  }
  ratio = prosody::ComputeSignalNoiseRatio(Samples(samples), phonemes);
  return ratio;
}

// ---- Utterance -----------------------------------------------------------------

void AnalyzedAudio::CountUttPichSegments() {
  Measures& m = m_measures;
  m.uttPitchSegments = prosody::CountUttPitchSegments(m.framePitch, m.frameEnergy, m.noiseEnergy);
  // Only logged; it does not change what Analyze returns.
  if (m.uttPitchSegments == 0) pemu::DiagError() << "Error! nNumPitchSegments==0\n";
}

void AnalyzedAudio::GenerarteWaveformContour(std::span<const int16_t> samples) {
  m_measures.waveY =
      prosody::ComputeWaveformEnvelope(samples, GetUttStartSampleNum(), GetUttEndSampleNum());
}

void AnalyzedAudio::GeneratePitchAndIntensityContour() {
  Measures& m = m_measures;
  m.pitchContour =
      prosody::ComputePitchContour(m.framePitch, GetUttStartSampleNum(), GetUttEndSampleNum());
  m.intensityContour =
      prosody::ComputeIntensityContour(m.frameEnergy, GetUttStartSampleNum(), GetUttEndSampleNum());
}

// ---- Getters -------------------------------------------------------------------

int AnalyzedAudio::GetSyllablePitch(int i) { return At(m_measures.sylPitch, i); }

double AnalyzedAudio::GetSylToneProb(int i, int tone) {
  if (i < 0 || i >= static_cast<int>(m_measures.sylToneProb.size())) return 0.0;
  return At(m_measures.sylToneProb[i], tone);
}

int AnalyzedAudio::GetSyllableDuration(int i) { return At(m_measures.sylDuration, i); }

double AnalyzedAudio::GetSyllableIntensity(int i) { return At(m_measures.sylIntensity, i); }

int AnalyzedAudio::GetUttNumOfPitchSegments() { return m_measures.uttPitchSegments; }

int AnalyzedAudio::GetWaveY(int k) { return At(m_measures.waveY, k); }

int AnalyzedAudio::GetPitchContour(int k) { return At(m_measures.pitchContour, k); }

int AnalyzedAudio::GetIntensityContour(int k) { return At(m_measures.intensityContour, k); }

// A word without syllables has no pitch (rather than a division by zero).
int AnalyzedAudio::GetWordPitch(int i) {
  const int first = GetWordStartSyllable(i);
  const int count = GetWordNumOfSyllables(i);
  if (count <= 0) return 0;
  int sum = 0;
  // Syllables of pitch 0 count in the mean as well: 200 and 0 give 100.
  for (int k = first; k < first + count; ++k) sum += GetSyllablePitch(k);
  return sum / count;
}

// An unknown word gives 0, which is also a valid syllable; GetWordNumOfSyllables tells them apart.
int AnalyzedAudio::GetWordStartSyllable(int i) { return At(m_measures.wordStartSyllable, i); }

int AnalyzedAudio::GetWordNumOfSyllables(int i) { return At(m_measures.wordNumSyllables, i); }

int AnalyzedAudio::GetSylNumOfPitchSegments(int i) const {
  return At(m_measures.sylPitchSegments, i);
}

int AnalyzedAudio::GetSylPitchGapTotal(int i) const { return At(m_measures.sylPitchGapTotal, i); }

int AnalyzedAudio::GetSylNumOfVoicedFrames(int i) const {
  return At(m_measures.sylVoicedFrames, i);
}

double AnalyzedAudio::GetSylIntensityConvex(int i) const { return At(m_measures.sylConvexity, i); }

int AnalyzedAudio::GetMeanSyllableLength() const { return m_measures.meanSylLength; }

double AnalyzedAudio::GetSpeechUttEnergyRatio() const { return m_measures.speechUttEnergyRatio; }

// Returns the stored value only; CalculateSignalNoiseRatio is the one that computes it.
double AnalyzedAudio::GetSignalNoiseRatio() { return m_measures.signalNoiseRatio; }

int AnalyzedAudio::GetSizeOfAlignInfo() { return aligninfo::kSize; }

int AnalyzedAudio::GetAlignInfo(unsigned char* block) { return WriteAlignInfo(*this, block); }
