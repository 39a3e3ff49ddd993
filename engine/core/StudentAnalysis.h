// What grading reads from a student's analysis beyond its alignment: the
// phoneme posteriors, the goodness values, the word structure and a few
// utterance measures. The live analysis implements it beside AlignedAudio;
// tests fill it from tables.
#pragma once

#include <string>

class StudentAnalysis {
 public:
  // Posterior probability of every phoneme-set symbol for aligned phoneme i,
  // indexed by symbol position.
  virtual const double* GetPhonProbDistrArry(int i) = 0;
  // Goodness factor 0..1 of syllable i.
  virtual double ProbGoodSyllable(int i) = 0;
  // Probability that the alignment can be trusted.
  virtual double GetProbOfGoodAlignment() = 0;
  // Frame-probability metrics: m1 the mean margin inside the phonemes, m4 the
  // mean log probability of the aligned states over the utterance.
  virtual void ComputeFrameProbabilityMetrics(double& m1, double& m2, double& m3,
                                              double& m4) = 0;
  virtual double GetSignalNoiseRatio() = 0;
  virtual std::wstring GetWordOfMatchedSentence(int i) = 0;
  // Word structure: first syllable of word i and its number of syllables.
  virtual int GetWordStartSyllable(int i) = 0;
  virtual int GetWordNumOfSyllables(int i) = 0;

 protected:
  StudentAnalysis() = default;
  StudentAnalysis(const StudentAnalysis&) = default;
  StudentAnalysis& operator=(const StudentAnalysis&) = default;
  ~StudentAnalysis() = default;
};
