// A pitch track: per analysis frame a list of pitch candidates, of which the
// path search puts the chosen one first. Frames and candidates are numbered
// from 1; element 0 of either array holds nothing.
#pragma once

#include <vector>

class CPraPitchCandidate {
 public:
  CPraPitchCandidate() = default;
  CPraPitchCandidate(double frequencyHz, double strengthValue)
      : frequency(frequencyHz), strength(strengthValue) {}
  CPraPitchCandidate(const CPraPitchCandidate&) = default;
  CPraPitchCandidate& operator=(const CPraPitchCandidate&) = default;
  virtual ~CPraPitchCandidate() = default;

  double frequency = 0.0;  // Hz; 0 is the unvoiced candidate
  double strength = 0.0;   // 0..1, normalised autocorrelation at the candidate's lag
};

class CPraPitchFrame {
 public:
  CPraPitchFrame() : candidates(2) {}
  CPraPitchFrame(const CPraPitchFrame&) = default;
  CPraPitchFrame(CPraPitchFrame&&) = default;
  CPraPitchFrame& operator=(const CPraPitchFrame&) = default;
  CPraPitchFrame& operator=(CPraPitchFrame&&) = default;
  virtual ~CPraPitchFrame() = default;

  // Makes room for candidates 1..n (new ones unvoiced with strength 0) and
  // uses all of them.
  void SetCandidateCount(int n);

  int candidateCount = 1;                      // one unvoiced candidate
  double intensity = 0.0;                      // 0..1, local peak over the recording's peak
  std::vector<CPraPitchCandidate> candidates;  // [1..candidateCount]
};

class CPraPitch {
 public:
  // A track whose frames each hold one unvoiced candidate with intensity 0.
  CPraPitch(double endTime, int frameCount, double timeStep, double firstFrameTime, double floor,
            double ceiling, int maxCandidates);
  CPraPitch(const CPraPitch&) = default;
  CPraPitch& operator=(const CPraPitch&) = default;
  virtual ~CPraPitch() = default;

  // Centre time of frame k, from 1.
  double GetFrameTime(int k) const { return firstFrameTime + (k - 1) * timeStep; }
  // The frequency of frame k's first candidate, the chosen one once the path
  // search has run; 0 for a frame with a single (unvoiced) candidate.
  double GetChosenFrequency(int k) const;
  // Whether a frequency is negative or outside floor..ceiling. The caller may
  // narrow floor and ceiling after tracking.
  bool IsUnvoiced(double f) const { return f < 0.0 || f < floor || f > ceiling; }

  double startTime = 0.0;
  double endTime = 0.0;         // duration of the recording, seconds
  double timeStep = 0.0;        // seconds between frames
  double firstFrameTime = 0.0;  // centre of frame 1, seconds
  int frameCount = 0;
  double ceiling = 0.0;  // Hz, highest voiced frequency
  double floor = 0.0;    // Hz, lowest voiced frequency
  int maxCandidates = 0;
  std::vector<CPraPitchFrame> frames;  // [1..frameCount]
};
