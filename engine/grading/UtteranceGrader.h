// Grades a student utterance, against a tutor's or on pronunciation alone, and
// writes the scores and advice into a GradingResult. The student is read
// through its alignment (AlignedAudio) and its analysis (StudentAnalysis), the
// tutor through AlignedAudio only, so a tutor analysed live and one read back
// from a stored alignment grade alike. A grader is a short-lived view: make one
// per call over the objects it reads and writes.
//
// Tutor and student must be alignments of one sentence: the tutor's phonemes,
// syllables and words are addressed with the student's indexes.
#pragma once

#include <vector>

#include "engine/core/AlignedAudio.h"
#include "engine/core/LanguageType.h"
#include "engine/core/StudentAnalysis.h"
#include "engine/grading/GradingResult.h"

// Shares of the four utterance scores in the total; they sum to 1.
struct GradingWeights {
  double pronun, pitch, timing, intensity;
};

// Weights by language and syllable count: short utterances lean on
// pronunciation (and, for Mandarin, on tone).
GradingWeights GetGradingWeights(LanguageType language, int numSyllables);

// The weighted total as a real value, before truncation.
double ComputeWeightedTotal(const GradingWeights& w, int pronun, int pitch, int timing,
                            int intensity);

class UtteranceGrader {
 public:
  UtteranceGrader(GradingResult& result, AlignedAudio& student, StudentAnalysis& analysis)
      : m_result(result), m_student(student), m_analysis(analysis) {}

  // Total 0..100; 0 when the languages differ; -1 when the tutor is missing or
  // does not match the student in phoneme, syllable or word count, when those
  // counts are 0 or beyond capacity, when the pronunciation grading fails, or
  // when the student's analysis cannot be judged (GetProbOfGoodAlignment < 0).
  int GradeAgainstTutor(AlignedAudio* tutor);
  // Pronunciation only, for free speech: total 0..100; -1 when the analysis
  // cannot be judged.
  int GradePronunOnly();
  // Writes the results to the standard output stream.
  void PrintScores();

  // Mandarin: two factors 0..1 from the frame-probability metrics that lower
  // the scores of an utterance the aligner fits poorly; both 1 otherwise.
  void ComputeAdjustmentsDueToFrameProbRelatedMetrics(double& m1, double& m2, double& m3,
                                                      double& m4, double& adjA, double& adjB);

  // The steps of the grading, in the order GradeAgainstTutor runs them. Each
  // reads the arrays that earlier steps made.
  double CalculateProbOfGoodTiming(AlignedAudio* tutor);

  int GradeTiming(AlignedAudio* tutor);
  int GradeUttTiming(AlignedAudio* tutor);
  int GradeWordTiming(AlignedAudio* tutor);
  void CalculateSylTimingPercent(AlignedAudio* tutor);
  void FindUnnecessaryPauses(AlignedAudio* tutor);

  int GradeIntensity(AlignedAudio* tutor);
  void CalculateSylIntensityPercent(AlignedAudio* tutor);
  int GradeUttIntensity(AlignedAudio* tutor);
  int GradeWordIntensity(AlignedAudio* tutor);
  int GradeSylIntensity();

  int GradePitch(AlignedAudio* tutor);
  int GradeENPitch(AlignedAudio* tutor);
  int GradeENUttPitch(AlignedAudio* tutor);
  int GradeENWordPitch(AlignedAudio* tutor);
  int GradeZHPitch(AlignedAudio* tutor);

  // The tutor is not read by the pronunciation steps and may be null.
  int GradePronunciation(AlignedAudio* tutor);
  int GradePhonemePronunInUtt(AlignedAudio* tutor);
  int GradePhonemePronunMFCC(int index, AlignedAudio* tutor);
  int GradeSyllablePronun();

  void GradeWords();

 private:
  bool CountsMatch(AlignedAudio& tutor);
  void ApplyPenalty(double factor);
  // Each of the first n syllable scores times the probability that the
  // student's syllable is good, at least 0.
  void ScaleSyllableScores(std::vector<int>& scores, int n);

  GradingResult& m_result;
  AlignedAudio& m_student;
  StudentAnalysis& m_analysis;
};
