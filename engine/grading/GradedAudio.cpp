/*
 * Entry points that take the engine lock around grading and hand the work to a temporary
 * UtteranceGrader built over this object, plus a one-call path that aligns, analyses and grades a
 * single sentence.
 */
#include "engine/grading/GradedAudio.h"

#include <memory>

#include "engine/core/EngineLock.h"
#include "platform/base/Text.h"

int GradedAudio::GradeAgainstTutor(AlignedAudio* tutor) {
  EngineLock lock;
  return Grader().GradeAgainstTutor(tutor);
}

int GradedAudio::GradePronunOnly() {
  EngineLock lock;
  return Grader().GradePronunOnly();
}

void GradedAudio::PrintScores() { Grader().PrintScores(); }

void GradedAudio::ComputeAdjustmentsDueToFrameProbRelatedMetrics(double& m1, double& m2, double& m3,
                                                                 double& m4, double& adjA,
                                                                 double& adjB) {
  EngineLock lock;
  Grader().ComputeAdjustmentsDueToFrameProbRelatedMetrics(m1, m2, m3, m4, adjA, adjB);
}

int GradeSentence(LanguageType language, const char* text, int16_t* samples, int numSamples,
                  int* numSyllables) {
  // Zeroed before any check, so each early return reports no syllables.
  if (numSyllables) *numSyllables = 0;
  if (!text || !samples || numSamples < 1) return 0;
  // Held from alignment to the syllable count; GradePronunOnly locks again on the same thread, so
  // this relies on EngineLock being re-entrant.
  EngineLock lock;
  auto audio = std::make_unique<GradedAudio>(language);
  audio->AddPossibleSentence(pemu::Utf8ToWide(text));
  if (audio->Align(static_cast<uint32_t>(numSamples), samples) < 0) return 0;
  audio->AnalyzePronunOnly(samples);
  const int total = audio->GradePronunOnly();
  // Set even when the total is -1, since the alignment succeeded.
  if (numSyllables) *numSyllables = audio->GetNumOfSyllables();
  return total;
}
