// Autocorrelation pitch tracker (Boersma 1993). Each analysis frame is the
// Hanning-windowed recording around the frame's centre; the peaks of its
// normalised autocorrelation, divided by the window's own autocorrelation and
// refined by sinc interpolation, become up to maxCandidates pitch candidates
// beside the unvoiced one. A Viterbi search over the frames then chooses one
// candidate per frame, weighing strength against octave jumps and voicing
// changes.
//
//   CPraAutoCorrPDA pda;
//   std::unique_ptr<CPraPitch> track =
//       pda.TrackPitch(samples, count, 1.0 / 22050, 0.0, 75.0, 450.0);
//   // track->GetChosenFrequency(k), judged by track->IsUnvoiced(...)
//
// The tracker keeps no state: analyses may run on several threads at once.
#pragma once

#include <iomanip>
#include <memory>

#include "engine/pitch/PraPitch.h"
#include "platform/base/Diagnostics.h"

// Parameters of CPraAutoCorrPDA::AnalyzePitch; the defaults are those of
// TrackPitch.
struct PraPitchOptions {
  double timeStep = 0.0;             // seconds; 0 or less: periodsPerWindow / floor / 4
  double floor = 75.0;               // Hz, lowest pitch looked for
  double ceiling = 600.0;            // Hz, highest pitch counted as voiced
  double periodsPerWindow = 2.0;     // window length in periods of the floor
  int maxCandidates = 15;            // per frame, the unvoiced one included
  double silenceThreshold = 0.03;    // frames quieter than this (relative) tend to unvoiced
  double voicingThreshold = 0.45;    // autocorrelation strength needed for voicing
  double octaveCost = 0.01;          // per octave, favours higher candidates
  double octaveJumpCost = 0.35;      // per octave of change between frames
  double voicedUnvoicedCost = 0.14;  // per voicing change between frames
};

class CPraAutoCorrPDA {
 public:
  CPraAutoCorrPDA() = default;
  virtual ~CPraAutoCorrPDA() = default;

  // Tracks `count` 16-bit samples, sampled every `samplePeriod` seconds, with
  // the default options but the given time step, floor and ceiling. Null,
  // with a message on the error stream, when the recording is too short for
  // the floor or the window too short.
  std::unique_ptr<CPraPitch> TrackPitch(const short* samples, int count, double samplePeriod,
                                        double timeStep, double floor, double ceiling) const;

  // The analysis with every parameter explicit; ends with FindBestPath.
  std::unique_ptr<CPraPitch> AnalyzePitch(const short* samples, int count, double samplePeriod,
                                          const PraPitchOptions& options) const;

  // Chooses one candidate per frame by Viterbi search and moves it to place 1
  // of its frame; the track's ceiling becomes `ceiling`.
  void FindBestPath(CPraPitch& track, double silenceThreshold, double voicingThreshold,
                    double octaveCost, double octaveJumpCost, double voicedUnvoicedCost,
                    double ceiling) const;

  // Bounds the main body of the track's voiced pitches: the sorted chosen
  // frequencies are cut at the first jump of more than 60 Hz below the lower
  // quartile and of more than 50 Hz above the upper quartile. Returns whether
  // anything was cut off. voicedCount receives the number of voiced frames;
  // with none, low and high are 0 and the result is false.
  bool EstimateVoicedRange(const CPraPitch& track, double& low, double& high,
                           int& voicedCount) const;
};

// Writes one line to the error stream: the parts streamed in order (numbers
// in the classic locale), then an end of line. Always 0.
template <typename... Parts>
int ReportPitchError(const Parts&... parts) {
  pemu::DiagLine line = pemu::DiagError();
  (line << ... << parts);
  line << '\n';
  return 0;
}
