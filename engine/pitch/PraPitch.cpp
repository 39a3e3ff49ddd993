/*
 * Sizes the arrays behind a pitch track with one spare element in front, so that frames and
 * candidates can be indexed from 1.
 */
#include "engine/pitch/PraPitch.h"

#include <cstddef>

void CPraPitchFrame::SetCandidateCount(int n) {
  // A negative n counts as 0, which leaves just the unused element 0; candidates within the new
  // size keep their values.
  candidateCount = n < 0 ? 0 : n;
  candidates.resize(static_cast<size_t>(candidateCount) + 1);
}

CPraPitch::CPraPitch(double endTimeSeconds, int count, double step, double firstTime,
                     double floorHz, double ceilingHz, int candidatesPerFrame)
    : endTime(endTimeSeconds),
      timeStep(step),
      firstFrameTime(firstTime),
      frameCount(count),
      ceiling(ceilingHz),
      floor(floorHz),
      maxCandidates(candidatesPerFrame),
      frames(static_cast<size_t>(count < 0 ? 0 : count) + 1) {}

double CPraPitch::GetChosenFrequency(int k) const {
  const CPraPitchFrame& frame = frames[static_cast<size_t>(k)];
  return frame.candidateCount < 2 ? 0.0 : frame.candidates[1].frequency;
}
