// A student utterance filled from tables, and the graded object built from it
// the way the engine's graded utterance is: alignment and analysis in one
// object, with the grading results beside them.
#pragma once

#include <string>
#include <vector>

#include "engine/core/StudentAnalysis.h"
#include "engine/grading/GradingResult.h"
#include "engine/grading/UtteranceGrader.h"
#include "tests/engine/FakeAlignedAudio.h"

class FakeStudent : public FakeAlignedAudio, public StudentAnalysis {
 public:
  std::vector<std::vector<double>> phonProb;  // [phoneme][symbol]
  std::vector<double> probGoodSyllable;
  double probOfGoodAlignment = 1;
  double frameMetrics[4] = {0, 0, 0, 0};
  double signalNoiseRatio = 0;
  std::vector<std::wstring> words;
  std::vector<int> wordStartSyllable, wordNumSyllables;

  const double* GetPhonProbDistrArry(int i) override { return phonProb.at(i).data(); }
  double ProbGoodSyllable(int i) override { return probGoodSyllable.at(i); }
  double GetProbOfGoodAlignment() override { return probOfGoodAlignment; }
  void ComputeFrameProbabilityMetrics(double& m1, double& m2, double& m3, double& m4) override {
    m1 = frameMetrics[0];
    m2 = frameMetrics[1];
    m3 = frameMetrics[2];
    m4 = frameMetrics[3];
  }
  double GetSignalNoiseRatio() override { return signalNoiseRatio; }
  std::wstring GetWordOfMatchedSentence(int i) override { return words.at(i); }
  int GetWordStartSyllable(int i) override { return wordStartSyllable.at(i); }
  int GetWordNumOfSyllables(int i) override { return wordNumSyllables.at(i); }
};

class FakeGradedAudio : public FakeStudent, public GradingResult {
 public:
  UtteranceGrader Grader() { return UtteranceGrader(*this, *this, *this); }
  int GradeAgainstTutor(AlignedAudio* tutor) { return Grader().GradeAgainstTutor(tutor); }
  int GradePronunOnly() { return Grader().GradePronunOnly(); }
  void PrintScores() { Grader().PrintScores(); }
};

// Fills an utterance from its words, each a list of syllables, each a string
// of phoneme symbols. Every phoneme lasts `phonemeSamples`, without gaps;
// every posterior row is certain of its phoneme, every goodness factor is 1,
// and every syllable has pitch 100, intensity 1000 and tone 0.
inline void FillUtterance(FakeStudent& u, LanguageType language,
                          const std::vector<std::vector<std::string>>& words,
                          int phonemeSamples = 2000) {
  u.language = language;
  u.phonemes.clear();
  u.phonemeStart.clear();
  u.phonemeEnd.clear();
  u.syllableStart.clear();
  u.wordStart.clear();
  u.wordStartSyllable.clear();
  u.wordNumSyllables.clear();
  u.words.clear();
  int position = 1000;
  for (const auto& word : words) {
    u.wordStart.push_back(static_cast<int>(u.phonemes.size()));
    u.wordStartSyllable.push_back(static_cast<int>(u.syllableStart.size()));
    u.wordNumSyllables.push_back(static_cast<int>(word.size()));
    u.words.push_back(L"w" + std::to_wstring(u.words.size()));
    for (const std::string& syllable : word) {
      u.syllableStart.push_back(static_cast<int>(u.phonemes.size()));
      for (char c : syllable) {
        u.phonemes.push_back(c);
        u.phonemeStart.push_back(position);
        position += phonemeSamples;
        u.phonemeEnd.push_back(position);
      }
    }
  }
  u.numSamples = position + 1000;
  const size_t syllables = u.syllableStart.size();
  u.syllableDuration.clear();
  for (size_t i = 0; i < syllables; ++i) {
    const size_t end = i + 1 < syllables ? u.syllableStart[i + 1] : u.phonemes.size();
    u.syllableDuration.push_back(u.phonemeEnd[end - 1] - u.phonemeStart[u.syllableStart[i]]);
  }
  u.syllablePitch.assign(syllables, 100);
  u.syllableIntensity.assign(syllables, 1000);
  u.syllableToneOrStress.assign(syllables, 0);
  u.toneProb.assign(syllables, {1, 0, 0, 0, 0});
  u.wordPitch.assign(words.size(), 100);
  u.probGoodSyllable.assign(syllables, 1);
  u.phonProb.assign(u.phonemes.size(), std::vector<double>(64, 1.0));
  u.pitchSegments = static_cast<int>(syllables);
}
