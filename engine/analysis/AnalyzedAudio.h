// The live analysis of one recording. The caller names up to eight sentences
// the speaker may have said; Align high-pass filters the recording in place
// and aligns it to the best of them; Analyze then measures it (pitch, timing,
// loudness, display contours, phoneme posteriors, Mandarin tones, goodness),
// and the object answers the AlignedAudio interface, and the StudentAnalysis
// interface that grading reads, from its alignment result and its measures.
//
//   AnalyzedAudio tutor(English);
//   tutor.AddPossibleSentence(L"Nice to meet you.");
//   int matched = tutor.Align(numSamples, samples);  // < 0: failed
//   tutor.Analyze(numSamples, samples);              // the same, filtered samples
//
// The engine's process-wide resources (dictionaries, models) are loaded
// through the static operations before the first analysis. Every operation
// that parses, aligns, analyses or loads holds the engine lock (EngineLock.h);
// an object itself is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/AlignedAudio.h"
#include "engine/core/LanguageType.h"
#include "engine/core/StudentAnalysis.h"
#include "engine/decoder/AlignResult.h"

class CPhonemeSet;
class SonexDictionary;
class ViterbiAligner;

class AnalyzedAudio : public AlignedAudio, public StudentAnalysis {
 public:
  static constexpr int kMaxPossibleSentences = 8;
  static constexpr int NUM_UTT_GOODNESS_FEATURES = 16;
  static constexpr int kNumToneInputs = 68;
  static constexpr int kNumTones = 5;
  static constexpr int kMaxPhonemeSymbols = 64;  // width of a posterior row

  // ---- Engine resources ---------------------------------------------------

  // Loads "QEN-UTF8Order.txt", "QCN-UTF8Order.txt" and "QJP-UTF8Order.txt"
  // from folder (ending in a path separator) into the engine's dictionaries.
  static void LoadResourceInFolderPath(const std::string& folder);
  // Loads a model file into the classifier of its ModelFileType: the model
  // version, or -1.
  static int LoadModelFile(const std::string& path, int modelFileType);
  // Whether LoadModelFile would accept the file: the model version, or -1.
  // The file is loaded into a scratch classifier of its type, never into the
  // engine's own, so the check needs no engine lock and runs beside analyses.
  static int CheckModelFile(const std::string& path, int modelFileType);

  // Noise suppression in place, in blocks of 160 samples (a shorter rest is
  // left as it is); policy 0 (mild) to 3 (aggressive). 1, or -1 for no
  // samples, a policy out of range or a suppressor that cannot start.
  static int NoiseReduction(int16_t* samples, int numSamples, int policy);

  // ---- Object and candidates ----------------------------------------------

  explicit AnalyzedAudio(LanguageType language);
  ~AnalyzedAudio() override;
  // A copy is independent of its source: it holds the same candidates in an
  // aligner of its own, and copies of the alignment result and the measures.
  AnalyzedAudio(const AnalyzedAudio& other);
  AnalyzedAudio& operator=(const AnalyzedAudio& other);

  // Parses the sentence with the language's dictionary and adds it as the
  // next candidate: the new number of candidates (1 to 8), -1 when eight are
  // held already, or the parser's negative code minus 100.
  int AddPossibleSentence(std::wstring sentence);
  int GetNumOfPossibleSentences() const { return m_dNumOfPossibleSentences; }

  // High-pass filters the samples in place (80 Hz), then aligns them to the
  // candidates: the matched candidate 0..7, or a negative code (-1 no
  // candidate, no samples, or a recording shorter than one 551-sample frame;
  // the aligner's codes otherwise). Candidates are numbered in the order in
  // which AddPossibleSentence accepted them.
  int Align(uint32_t numSamples, int16_t* samples);
  // Align for a caller that analyses what it aligns (Analyze next, with the
  // same samples): the frame pitch Analyze measures does not depend on the
  // alignment, so it is tracked on a second thread while the aligner runs,
  // and Analyze takes it from there. Returns what Align returns.
  int AlignForAnalysis(uint32_t numSamples, int16_t* samples);
  // Aligns the samples, unfiltered, to the tutor's candidates. The result
  // keeps copies of everything it needs from the tutor.
  int AlignAgainstTutor(AnalyzedAudio& tutor, uint32_t numSamples, int16_t* samples);

  // Which AddPossibleSentence call (0 for the first call on the object that
  // held the candidates, counting refused calls too) added the matched
  // sentence; -1 when nothing matched.
  int GetMatchedSentenceCallIndex() const { return m_nMatchedCallIndex; }

  // ---- Phoneme set ----------------------------------------------------------

  int GetSizeOfPhonemeSet() const;
  char GetPhon(int i) const;

  // ---- Alignment result -----------------------------------------------------
  // Asked after a successful Align.

  AlignResult* GetAlignResult() { return m_pAlignResult.get(); }
  ViterbiAligner* GetViterbiAligner() { return m_pViterbiAligner.get(); }
  int GetMatchedSentenceIndex() const;
  std::wstring GetWordOfMatchedSentence(int i) override;
  int GetNumFrames() const;
  double GetLogProbOfAlign() const;
  double GetPhonMFCCProb(int i) const;   // goodness of phoneme i
  double GetPauseMFCCProb(int i) const;  // goodness of the gap before phoneme i
  // Frame-major frame x phone-state probabilities (GetSizeOfPhonemeSet() * 3
  // per frame) and the aligned phone state of each frame; null without a result.
  double* GetFramePhonSateProbArry();
  int* GetFrameAlignedPhoneStateIdxArry();

  // ---- Analysis -----------------------------------------------------------------
  // Asked after a successful Align, with the samples Align filtered; the
  // number of samples Align kept counts.

  // Measures the aligned recording: the phoneme posteriors and pronunciation
  // probability, frame and syllable pitch, voiced segments, Mandarin tones,
  // word tables, syllable durations, energies and loudness, the
  // signal-to-noise ratio, syllable goodness and the display series.
  // 0, or -1 (reported) when there is no alignment with a syllable or no
  // samples (nothing measured), or when a classifier it needs is not loaded
  // (the language's phone classifier; for Mandarin also the tone classifier):
  // the prosody is measured all the same, but the utterance cannot be graded.
  int Analyze(uint32_t numSamples, const int16_t* samples);
  // Pronunciation only, for grading without a tutor: posteriors, energies and
  // loudness, signal-to-noise ratio and syllable goodness; no pitch, timing,
  // tones or contours. 0, or -1 as for Analyze.
  int AnalyzePronunOnly(const int16_t* samples);
  // Signal power inside the phonemes over noise power outside them, computed
  // once per alignment (a stored value above 0 is returned as it is); 0 while
  // there is no noise to divide by.
  double CalculateSignalNoiseRatio(const int16_t* samples);

  // Per syllable: voiced segments, unvoiced frames of their interruptions,
  // voiced frames, loudness convexity.
  int GetSylNumOfPitchSegments(int i) const;
  int GetSylPitchGapTotal(int i) const;
  int GetSylNumOfVoicedFrames(int i) const;
  double GetSylIntensityConvex(int i) const;
  // Per gap around the syllables (gap i before syllable i, the last after the
  // last syllable): loud frames in it.
  int GetNumOfBadSpaces(int gap) const;
  int GetMeanSyllableLength() const;  // frames
  double GetSpeechUttEnergyRatio() const;

  // The symbol each aligned phoneme sounds most like (one per phoneme) and
  // its probability among the symbols other than the pause.
  const char* GetSoundsLikePhonemes() const;
  double GetSoundsLikePhonProb(int i) const;
  double GetUttPronunProb() const;
  double GetMeanPhonGoodness() const;

  // The 68 inputs of the tone classifier for syllable i: utterance mean pitch,
  // mean syllable length, the previous syllable's last and the next one's
  // first voiced pitch, then up to 64 voiced frame pitches, zero-padded.
  std::array<int32_t, kNumToneInputs> PrepareGXToneInput(int i);
  // The 16 inputs of the utterance-goodness classifier; false (reported) for
  // a language that is none of the three or before an analysis.
  bool PrepareUttGoodnessFeatures(std::array<double, NUM_UTT_GOODNESS_FEATURES>& features);
  // The phone classifier's input for aligned phoneme i: 16 frames sampled
  // from its first frame, a frame at or past its end as 39 zeros.
  std::array<float, 16 * AlignResult::kNumFeatures> SamplePhonemeFrames(int i);

  // The highest state probability of a frame and its state index (-1 when
  // none is above 0); 0.0 and the index untouched without that frame.
  double GetFrameMaxPhonStateProb(int frame, int& index) const;

  // Fills a block of GetSizeOfAlignInfo() bytes from the analysis: 0, or -1
  // when the utterance does not fit the block (see WriteAlignInfo).
  static int GetSizeOfAlignInfo();
  int GetAlignInfo(unsigned char* block);

  // ---- Training data and diagnostics ------------------------------------------------
  // Rows of comma-separated text for training the classifiers, appended to
  // streams the caller opens: features rows to the first stream and, where a
  // row has a target, one target row per features row to the second
  // (AnalyzedAudioWriters.cpp). Each returns 0, or -1 (reported, nothing
  // written) when what it reads is missing or a stream is not good; -1 also
  // when a stream fails while it writes. The frame rows hold 5 x 39 features
  // around a frame, a neighbour outside the recording being the frame itself.

  // Per frame of each third of each aligned phoneme, the phonemes placed at
  // the given start and end samples (at least one entry per aligned phoneme;
  // frames outside the recording are left out): the frame's features, and a
  // one-hot target over the phone states at the symbol's state of that third.
  // Needs an alignment.
  int SaveAdjustedFrameMFCCDataToFiles(std::ostream& features, std::ostream& targets,
                                       std::span<const int> startSamples,
                                       std::span<const int> endSamples);
  // Per frame of the winning path whose probability for its path state is at
  // least minProb: the frame's features, and a one-hot target over the phone
  // states at its path state; a pause frame louder than a tenth of the mean
  // syllable-frame energy is given a neighbouring speech state. Pause frames
  // that keep their own state and are noisy are written one in `divisor` (at
  // random; a divisor below 1 counts as 1). Needs an analysis.
  int SaveFrameMFCCDataToFiles(std::ostream& features, std::ostream& targets, double minProb,
                               int divisor);
  // Per aligned phoneme: the phone classifier's 16 x 39 input, and a one-hot
  // target over the symbols at its symbol. Needs an alignment.
  int SavePhonMFCCDataToFiles(std::ostream& features, std::ostream& targets);
  // Mandarin, per syllable: the tone classifier's 68 inputs (", " between
  // them), and a one-hot target over the 5 tones at its training tone (2 for
  // a third tone before another); a syllable that starts three third tones in
  // a row is left out with the next one. Needs an analysis with pitch.
  int SaveSylGXToneData(std::ostream& features, std::ostream& targets);
  // The 16 utterance-goodness features, and the target "1.0, 0.0" when the
  // alignment is good, else "0.0, 1.0". Needs an analysis.
  int SaveUttGoodnessTrainData(bool good, std::ostream& features, std::ostream& targets);
  // Per aligned phoneme: index, symbol, length in samples, goodness. Needs an
  // alignment.
  int SavePhonBadTraits(std::ostream& out);
  // Per syllable: intensity convexity, pitch segments, pitch-gap total, voiced
  // frames, and 1 for the last syllable, 0 for the others. Needs an analysis
  // with pitch.
  int SaveSylBadTraits(std::ostream& out);
  // Per syllable from the second on: index, loud frames in the gap before it,
  // goodness of the gap before its first phoneme. Needs an analysis.
  int SaveSylPauseBadTraits(std::ostream& out);

  // The alignment and its measures on the output stream. 0, or -1 (reported)
  // without an analysis.
  int PrintAlignmentResult();
  // For each frame (frames outside the recording are skipped with a
  // message), the probabilities of the three states of each phoneme of the
  // string (symbols outside the set are skipped with a message), the largest
  // between two '*', on the error stream. 0, or -1 (reported) without frame
  // probabilities.
  int CheckFramePhonStateProb(std::span<const char> phonemes, std::span<const int> frames);

  // ---- StudentAnalysis ----------------------------------------------------------

  const double* GetPhonProbDistrArry(int i) override;
  double ProbGoodSyllable(int i) override;
  // The utterance-goodness classifier's probability that the alignment is
  // good; -1 (reported) when it cannot judge: no analysis, an analysis that
  // lacked a classifier, or no utterance-goodness model.
  double GetProbOfGoodAlignment() override;
  void ComputeFrameProbabilityMetrics(double& m1, double& m2, double& m3, double& m4) override;
  double GetSignalNoiseRatio() override;
  int GetWordStartSyllable(int i) override;
  int GetWordNumOfSyllables(int i) override;

  // ---- AlignedAudio: alignment ----------------------------------------------

  LanguageType GetLanguageType() override { return m_language; }
  char* GetPhonemes() override;
  std::wstring GetMatchedSentence() override;
  int GetNumOfSamples() override { return m_nNumOfSamples; }
  int GetNumOfPhonemes() override;
  int GetNumOfSyllables() override;
  int GetNumOfWords() override;
  int GetPhonemeStartSampleNum(int i) override;
  int GetPhonemeEndSampleNum(int i) override;
  int GetUttStartSampleNum() override;
  int GetUttEndSampleNum() override;
  int GetSyllableStartPosition(int i) override;
  int GetWordStartPosition(int i) override;
  int GetSyllableToneOrStress(int i) override;

  // ---- AlignedAudio: prosody and tones --------------------------------------
  // Measured by Analyze; 0 before it.

  int GetSyllablePitch(int i) override;
  double GetSylToneProb(int i, int tone) override;
  int GetSyllableDuration(int i) override;
  double GetSyllableIntensity(int i) override;
  int GetUttNumOfPitchSegments() override;
  int GetWaveY(int k) override;
  int GetPitchContour(int k) override;
  int GetIntensityContour(int k) override;
  int GetWordPitch(int i) override;

 protected:
  // Drops the measures of the last analysis, the signal-to-noise ratio
  // included; runs while the alignment result they were made from still
  // exists.
  void ReleaseMemory();

  const AlignResult& Result() const;

  // What a writer reads besides the alignment, which they all read: the
  // measures of Analyze or AnalyzePronunOnly, the pitch measures of Analyze.
  enum WriterNeeds : unsigned { kNeedsAlignment = 0, kNeedsMeasures = 1, kNeedsPitch = 2 };
  // Whether the writer has what it needs and good streams; reports what is
  // missing under the writer's name.
  bool CanWrite(const char* writer, unsigned needs,
                std::initializer_list<const std::ostream*> streams) const;
  // 0 when the streams are still good after writing, else -1 (reported).
  static int WriteResult(const char* writer, std::initializer_list<const std::ostream*> streams);

  // Takes an alignment made elsewhere as if Align had made it from numSamples
  // samples, dropping the analysis of the previous one (tests).
  void AdoptAlignResult(std::unique_ptr<AlignResult> result, uint32_t numSamples);

 private:
  static void HighPassFilter(int16_t* samples, uint64_t count, double cutoff, double rate);
  // Drops the analysis and the old result and starts an empty one.
  void StartAlignment();
  // Align, tracking the pitch beside it when asked.
  int FilterAndAlign(uint32_t numSamples, int16_t* samples, bool trackPitch);
  // Aligns with the given object's aligner and candidates.
  int AlignWith(AnalyzedAudio& owner, uint32_t numSamples, const int16_t* samples);

  // ---- Analysis steps, in the order Analyze runs them ---------------------------
  // Frames [first, end) within the frame table.
  struct FrameRange {
    int first, end;
  };
  FrameRange FramesOf(int startSample, int endSample) const;
  FrameRange SyllableFrames(int i);
  int LastPhonemeOfSyllable(int i);
  std::span<const int> FramePitches(FrameRange r) const;
  std::span<const double> FrameEnergies(FrameRange r) const;
  bool CanAnalyze(const int16_t* samples, const char* operation);
  std::span<const int16_t> Samples(const int16_t* samples) const;

  bool CalculateUttPronunProb();  // false when the phone classifier is missing
  bool CalculatePhonProbDistr();
  bool AnalyzePitch(std::span<const int16_t> samples);  // false: tone classifier missing
  void AnalyzeSylPitch();
  bool AnalyzeGXTone();
  void SetWordStartSyllable();
  void AnalyzeTiming();
  void AnalyzeIntensity(std::span<const int16_t> samples);
  void CountUttPichSegments();
  void MarkBadSpaces(bool needPitch);
  void MarkBadSyllables(bool pronunOnly);
  void GenerarteWaveformContour(std::span<const int16_t> samples);
  void GeneratePitchAndIntensityContour();
  int FirstPitchOfSyllable(int i);
  int LastPitchOfSyllable(int i);

  // ---- Alignment ------------------------------------------------------------
  const CPhonemeSet* m_pPhonemeSet = nullptr;  // engine-wide, not owned
  SonexDictionary* m_pDictionary = nullptr;    // engine-wide, not owned
  std::unique_ptr<ViterbiAligner> m_pViterbiAligner;
  LanguageType m_language;
  int m_dNumOfPossibleSentences = 0;
  std::array<std::wstring, kMaxPossibleSentences> m_strPossibleSentences;
  std::array<int, kMaxPossibleSentences> m_candidateCallIndex{};
  int m_nAddCalls = 0;
  int m_nMatchedCallIndex = -1;
  std::unique_ptr<AlignResult> m_pAlignResult;
  int m_nNumOfSamples = 0;
  // The frame pitch of the aligned samples, tracked by AlignForAnalysis.
  std::optional<std::vector<int>> m_framePitchOfAlignment;

  // ---- Measures of the last analysis ------------------------------------------
  struct Measures {
    // Per frame.
    std::vector<double> frameEnergy;
    std::vector<int> framePitch;  // Hz, 0 unvoiced
    // Per syllable.
    std::vector<int> sylPitch;     // Hz
    std::vector<int> sylDuration;  // samples
    std::vector<double> sylIntensity;
    std::vector<double> sylConvexity;
    std::vector<int> sylPitchSegments, sylPitchGapTotal, sylVoicedFrames;
    std::vector<std::array<double, kNumTones>> sylToneProb;  // Mandarin
    std::vector<double> probGoodSyllable;
    std::vector<int> badSpaces;  // syllables + 1 gaps
    // Per word.
    std::vector<int> wordStartSyllable, wordNumSyllables;
    // Per aligned phoneme.
    std::vector<std::array<double, kMaxPhonemeSymbols>> phonProbDistr;
    std::string soundsLike;
    std::vector<double> soundsLikeProb;
    // Utterance.
    double meanSylFrameEnergy = 0.0;
    double noiseEnergy = 0.0;  // mean energy of the last three frames
    int meanSylLength = 0;     // frames
    double signalNoiseRatio = 0.0;
    double meanPhonGoodness = 0.0;
    double uttPronunProb = 0.0;
    int uttPitchSegments = 0;
    double speechUttEnergyRatio = 0.0;
    int loudFramesBefore = 0, loudFramesAfter = 0;
    std::array<int, 100> waveY{};
    std::array<int, 128> pitchContour{}, intensityContour{};
    // The last analysis had every classifier it needed.
    bool complete = false;
  };
  Measures m_measures;
};
