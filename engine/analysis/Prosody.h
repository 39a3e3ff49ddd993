// The prosody measures of a live analysis, each a plain function over the
// recording or over per-frame tables: frame energy and pitch, the pitch,
// voicing and loudness shape of a syllable, the voiced stretches of an
// utterance, and the display series (waveform envelope, pitch and intensity
// contours). AnalyzedAudio calls them with the frame ranges of its alignment.
//
// Frames are the analysis frames of the alignment: frame f covers samples
// 220 f .. 220 f + 550. Pitches are whole hertz, 0 for an unvoiced frame;
// energies are sums of squared sample values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/LanguageType.h"

class CPraPitch;

namespace prosody {

inline constexpr int kFrameLength = 551;
inline constexpr int kFrameStep = 220;
inline constexpr int kWaveYPoints = 100;
inline constexpr int kContourPoints = 128;
inline constexpr int kWaveYTop = 29490;  // the loudest envelope point
inline constexpr int kContourTop = 229;  // the highest contour point

// Settings of the frame pitch.
struct PitchOptions {
  double floor = 75.0;          // Hz, lowest pitch tracked
  double ceiling = 450.0;       // Hz, highest pitch tracked
  double retrackMargin = 30.0;  // Hz around the voiced body when tracking again
  double acceptMargin = 10.0;   // Hz around the voiced body that still counts as voiced
  int minSamples = 660;         // shorter recordings have no pitch
};

// Energy of each of numFrames frames. Samples past the recording count 0.
std::vector<double> ComputeFrameEnergies(std::span<const int16_t> samples, int numFrames);

// Pitch of each of numFrames frames from the autocorrelation tracker. The
// recording is tracked over floor..ceiling; when the tracker's estimate of
// the voiced body cuts off outliers, it is tracked again within that body
// widened by retrackMargin. Voiced values outside the body widened by
// acceptMargin then count as unvoiced.
std::vector<int> ComputeFramePitch(std::span<const int16_t> samples, int numFrames,
                                   const PitchOptions& options = {});

// Frame pitch from a track: the truncated mean of the voiced chosen
// frequencies of the track frames that each analysis frame spans; 0 where
// none is voiced and for frames past the track's end.
std::vector<int> FramePitchFromTrack(const CPraPitch& track, int numFrames);

// ---- Syllables ---------------------------------------------------------------
// Each takes the frames of one syllable.

// Highest frame pitch.
int MaxPitch(std::span<const int> pitch);
// Pitch of the first and of the last voiced frame; 0 when none is voiced.
int FirstVoicedPitch(std::span<const int> pitch);
int LastVoicedPitch(std::span<const int> pitch);

// Voiced runs within a syllable. A segment is counted on the run-th voiced
// frame in a row; after an interruption a new run starts at 1 and so needs
// run + 1 voiced frames, and a further segment also needs gap or more
// unvoiced frames before it.
struct PitchSegmentRule {
  int run;
  int gap;
};
PitchSegmentRule GetPitchSegmentRule(LanguageType language);

struct SyllableVoicing {
  int segments = 0;
  int gapTotal = 0;  // unvoiced frames of the interruptions, as counted
  int voicedFrames = 0;
};
SyllableVoicing AnalyzePitchSegAndGap(std::span<const int> pitch, PitchSegmentRule rule);

// How clearly the syllable's loudness rises, falls and rises again (six or
// more frames each): the sum of the positive changes of the energy slope;
// 0 for any other shape.
double FindIntensityConvex(std::span<const double> energy);

// ---- Utterance ---------------------------------------------------------------

// Stretches of two or more frames that are voiced and louder than twice the
// noise energy; one frame that is not does not end a stretch.
int CountUttPitchSegments(std::span<const int> pitch, std::span<const double> energy,
                          double noiseEnergy);

// Signal power (mean squared sample inside the phonemes) over noise power
// (outside them). Phonemes are [start, end) sample ranges in order. 0 when
// there is no noise power to divide by.
double ComputeSignalNoiseRatio(std::span<const int16_t> samples,
                               std::span<const std::pair<int, int>> phonemes);

// Mean absolute sample of 100 equal stretches of [start, end), scaled so that
// the loudest is kWaveYTop; all 0 for silence.
std::array<int, kWaveYPoints> ComputeWaveformEnvelope(std::span<const int16_t> samples, int start,
                                                      int end);

// 128 frames evenly spaced over the utterance [start, end) (samples), each
// scaled to 0..kContourTop between the lowest and highest of them; all 0 when
// they do not vary.
std::array<int, kContourPoints> ComputePitchContour(std::span<const int> pitch, int start, int end);
std::array<int, kContourPoints> ComputeIntensityContour(std::span<const double> energy, int start,
                                                        int end);

}  // namespace prosody
