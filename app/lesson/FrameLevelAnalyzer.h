// Level statistics of the recording: every 220-sample frame is measured (its
// RMS level, 16-bit scale) and counted in a histogram of level bins, from
// which the calibration takes its signal and noise levels; frames that are
// rare, sudden and loud are reported as popping noises.
//
// Level bins: 0 holds silence, 1-100 steps of 10 up to 1000, 111-200 steps of
// 100 up to 10000, 211-233 steps of 1000 above; the other bins stay empty.
#pragma once

#include <array>
#include <cstdint>

struct FrameLevelAnalyzer {
  static constexpr int kBinCount = 328;
  static constexpr int kFrameSize = 220;

  double maxGain = 20.0;         // upper bound of the calibrated gain
  int32_t noiseTarget = 1200;    // scaled level the background noise may reach at most
  int32_t signalTarget = 12000;  // scaled level the speech level may reach at most
  double rareFrameShare = 0.03;  // rare: fewer than this share of frames lie in its bin or above
  double diffxThreshold = 10.0;  // popping: the level jumps by more than this factor
  double popingThresh = 26400.0; // popping: the level times the gain exceeds this
  double ampFactor = 5.0;        // gain in use, set from the calibration
  int32_t frameCount = 0;        // frames counted (after halvings: the histogram's sum)
  std::array<int32_t, kBinCount> histogram{};
  double prevRms = 0.0;          // level of the previous frame

  // Measures the frames of samples[0, n) (the first always, a further one at
  // offset k only when k + 220 < n): 1 when one of them was popping, else 0.
  int32_t AnalyzeFrames(const int16_t* samples, int32_t n);
  // The middle level of the bin below which `percent` of the counted frames
  // lie; -1 when no frame is counted.
  int16_t GetLevelPercentile(double percent) const;
  // Halves every bin, so that older frames weigh less and less.
  void HalveCounts();

  static int LevelBin(double rms);   // -1 for a level outside every bin
  static int16_t BinLevel(int bin);  // the middle of the bin's level range
};
