// A graded student utterance: the live analysis of the student's recording
// together with the results of grading it, against a tutor's utterance or on
// pronunciation alone. The tutor is read through AlignedAudio only, so it may
// be analysed live or read back from a stored alignment (SavedAlignedAudio).
//
//   GradedAudio student(English);
//   student.AddPossibleSentence(L"Nice to meet you.");
//   if (student.Align(n, samples) >= 0 && student.Analyze(n, samples) == 0) {
//     int total = student.GradeAgainstTutor(&tutor);  // < 0: not available
//     int word0 = student.GetWordScore(0);
//   }
//
// Grading holds the engine lock. Copies are independent of their source.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/LanguageType.h"
#include "engine/grading/GradingResult.h"
#include "engine/grading/UtteranceGrader.h"

class GradedAudio : public AnalyzedAudio, public GradingResult {
 public:
  explicit GradedAudio(LanguageType language) : AnalyzedAudio(language) {}

  // After Align and Analyze: the total 0..100; 0 when the tutor's language
  // differs; -1 when the grading is not available (tutor and student do not
  // match, a syllable cannot be scored, or the analysis lacked a model).
  int GradeAgainstTutor(AlignedAudio* tutor);
  // After Align and AnalyzePronunOnly: the total 0..100, or -1 when the
  // analysis lacked a model.
  int GradePronunOnly();
  // The scores, on the standard output stream.
  void PrintScores();

  // Mandarin: the two factors that lower the scores of an utterance the
  // aligner fits poorly, with the metrics they come from; both 1 otherwise.
  void ComputeAdjustmentsDueToFrameProbRelatedMetrics(double& m1, double& m2, double& m3,
                                                      double& m4, double& adjA, double& adjB);

  // ---- Mismatch rows ----------------------------------------------------------
  // Rows of comma-separated text for studying how the student differs from
  // the tutor, appended to a stream the caller opens (GradedAudioWriters.cpp).
  // Each returns 0, or -1 (reported, nothing written) before a grading
  // against a tutor or with a stream that is not good; -1 also when the
  // stream fails while it writes.

  // Per syllable: "H" for the first, "T" for the last of several, "-"
  // otherwise, then its duration and its intensity in percent of the tutor's.
  int SaveSylMismatchTraits(std::ostream& out);
  // One row: the phonemes, the timing-shape ratios at a quarter, half and
  // three quarters, the syllable count, the utterance's pitch segments
  // divided by m_dPitchSegmentRatio, and the pitch segments.
  int SaveUttMismatchTraits(std::ostream& out);
  // Per word: its pitch, timing and intensity contrasts.
  int SaveWordMismatchTraits(std::ostream& out);

 private:
  bool CanWriteMismatch(const char* writer, std::ostream& out) const;
  UtteranceGrader Grader() { return UtteranceGrader(*this, *this, *this); }
};

// Grades the pronunciation of a recording of one sentence (UTF-8 text) in one
// call: aligns it (the samples are high-pass filtered in place), analyses and
// grades it without a tutor. The total 0..100; 0 when text or samples are
// missing or the alignment fails; -1 when the grading is not available (a
// model is missing). numSyllables, when given, receives the sentence's
// syllable count after an alignment, 0 otherwise.
int GradeSentence(LanguageType language, const char* text, int16_t* samples, int numSamples,
                  int* numSyllables);
