/*
 * Checks a histogram of loudness levels built from frames of 220 samples, and the detection of
 * popping on top of it. AnalyzeFrames adds each frame's RMS level to the histogram and to
 * frameCount, GetLevelPercentile turns those counts back into a level, and HalveCounts shrinks
 * them. Popping also depends on the previous frame's level and on ampFactor, so the order in which
 * frames are fed matters. Some tests set the counts by hand to reach single bins.
 */
#include "app/lesson/FrameLevelAnalyzer.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"

namespace {

// A frame whose RMS level is exactly `level`: alternating signs.
std::vector<int16_t> Frame(int16_t level, int n = 220) {
  std::vector<int16_t> frame(n);
  for (int i = 0; i < n; ++i) frame[i] = i % 2 ? level : static_cast<int16_t>(-level);
  return frame;
}

void Count(FrameLevelAnalyzer& analyzer, int16_t level, int frames) {
  const std::vector<int16_t> frame = Frame(level);
  for (int i = 0; i < frames; ++i) analyzer.AnalyzeFrames(frame.data(), 220);
}

TEST(FrameLevelAnalyzerTest, LevelBins) {
  const struct {
    double rms;
    int bin;
  } cases[] = {{0, 0},         {0.5, 1},      {10, 1},       {10.01, 2},     {1000, 100},
               {1000.5, 111},  {10000, 200},  {10001, 211},  {32767, 233},   {32768.5, 233}};
  for (const auto& c : cases) EXPECT_EQ(FrameLevelAnalyzer::LevelBin(c.rms), c.bin) << c.rms;
}

// Bin 100 spans 990 to 1000 and gives 995, and bin 111 spans 1000 to 1100 and gives 1050. From bin
// 234 on the level stays at 32700, as a middle of 33500 would not fit in 16 bits.
TEST(FrameLevelAnalyzerTest, PercentileLevelsAreTheMiddleOfTheirBin) {
  const struct {
    int bin;
    int16_t level;
  } cases[] = {{0, 0},       {1, 5},         {100, 995},     {111, 1050},   {200, 9950},
               {211, 10500}, {233, 32500},   {234, 32700},   {327, 32700}};
  for (const auto& c : cases) {
    FrameLevelAnalyzer analyzer;
    analyzer.histogram[c.bin] = 10;
    analyzer.frameCount = 10;
    EXPECT_EQ(analyzer.GetLevelPercentile(95), c.level) << c.bin;
  }
}

TEST(FrameLevelAnalyzerTest, PercentilesWalkTheHistogram) {
  FrameLevelAnalyzer analyzer;
  // Without any frames there is no level, which -1 reports.
  EXPECT_EQ(analyzer.GetLevelPercentile(15), -1);
  Count(analyzer, 100, 85);   // bin 10
  Count(analyzer, 5000, 15);  // bin 150
  EXPECT_EQ(analyzer.frameCount, 100);
  EXPECT_EQ(analyzer.GetLevelPercentile(15), 95);
  // 85 of the 100 frames lie in bin 10, so a target of 85 is met exactly there, and 86 has to go
  // on to bin 150.
  EXPECT_EQ(analyzer.GetLevelPercentile(85), 95);
  EXPECT_EQ(analyzer.GetLevelPercentile(86), 4950);
  EXPECT_EQ(analyzer.GetLevelPercentile(0), 0);  // a target of 0 stops at bin 0
  // A sum that never reaches the target (counts changed by hand) ends at the last bin.
  analyzer.frameCount = 1000;
  EXPECT_EQ(analyzer.GetLevelPercentile(95), 32700);
}

TEST(FrameLevelAnalyzerTest, FramesOfAWindow) {
  const struct {
    int n;
    int frames;
  } cases[] = {{0, 1}, {100, 1}, {220, 1}, {352, 1}, {440, 1}, {441, 2}, {661, 3}};
  for (const auto& c : cases) {
    FrameLevelAnalyzer analyzer;
    // At least one sample is allocated, so that data() points at something when the length passed
    // is 0.
    const std::vector<int16_t> samples = Frame(50, std::max(c.n, 1));
    analyzer.AnalyzeFrames(samples.data(), c.n);
    EXPECT_EQ(analyzer.frameCount, c.frames) << c.n;
  }
  // Only the first 220 samples of a 352-sample window count.
  FrameLevelAnalyzer analyzer;
  std::vector<int16_t> window = Frame(50);
  const std::vector<int16_t> loud = Frame(20000, 132);
  window.insert(window.end(), loud.begin(), loud.end());
  // The loud 132 samples at the end must leave no trace: the level is 50, bin 5, and the next
  // frame is compared with 50.
  analyzer.AnalyzeFrames(window.data(), 352);
  EXPECT_EQ(analyzer.histogram[5], 1);
  EXPECT_EQ(analyzer.prevRms, 50.0);
}

// The threshold is 26400 after the gain: 20000 fails alone but passes as 30000 with a gain of 1.5.
// From 3000 to 30000 is exactly ten times, which is not enough.
TEST(FrameLevelAnalyzerTest, PoppingNeedsARareSuddenLoudFrameAfterAHundredFrames) {
  const struct {
    const char* what;
    int quietFrames;
    int16_t quiet;
    int16_t loud;
    double ampFactor;
    int popping;
  } cases[] = {
      {"the 101st frame can pop", 100, 100, 30000, 1.0, 1},
      {"the 100th cannot", 99, 100, 30000, 1.0, 0},
      {"not loud enough after the gain", 100, 100, 20000, 1.0, 0},
      {"loud enough with the gain", 100, 100, 20000, 1.5, 1},
      {"no jump of more than ten times", 100, 3000, 30000, 1.0, 0},
      {"after a silent frame any level jumps", 100, 0, 30000, 1.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameLevelAnalyzer analyzer;
    analyzer.ampFactor = c.ampFactor;
    Count(analyzer, c.quiet, c.quietFrames);
    // The capture starts after the quiet frames, so it holds only what the loud frame prints.
    pemu::DiagCapture capture;
    const std::vector<int16_t> loud = Frame(c.loud);
    EXPECT_EQ(analyzer.AnalyzeFrames(loud.data(), 220), c.popping);
    EXPECT_EQ(capture.output().empty(), c.popping == 0);
  }
  // Not rare: three percent of the frames at that level or above.
  FrameLevelAnalyzer analyzer;
  analyzer.ampFactor = 1.0;
  // The loud frames come first, so that the frame before the last one is quiet and only the rarity
  // condition can fail.
  Count(analyzer, 30000, 3);
  Count(analyzer, 100, 97);
  const std::vector<int16_t> loud = Frame(30000);
  EXPECT_EQ(analyzer.AnalyzeFrames(loud.data(), 220), 0);
}

TEST(FrameLevelAnalyzerTest, PoppingDiagnosticLine) {
  FrameLevelAnalyzer analyzer;
  analyzer.ampFactor = 1.0;
  Count(analyzer, 100, 100);
  pemu::DiagCapture capture;
  const std::vector<int16_t> loud = Frame(30000);
  analyzer.AnalyzeFrames(loud.data(), 220);
  // The sum and the frame count already include the popping frame itself: 1 of 101.
  EXPECT_EQ(capture.output(),
            "Analyzing Frames: sum = 1, frame count = 101, rms = 30000.000000, prev rms = 100.000000, "
            "diffxThreshold = 10.000000, ampFactor = 1.000000, popingThresh = 26400.000000\n");
}

TEST(FrameLevelAnalyzerTest, HalvingKeepsTheCountEqualToTheSum) {
  FrameLevelAnalyzer analyzer;
  Count(analyzer, 100, 7);
  Count(analyzer, 5000, 4);
  // Each bin is halved rounding down, 7 to 3 and 4 to 2, and the frame count must match their sum,
  // or the percentiles would aim at a wrong target.
  analyzer.HalveCounts();
  EXPECT_EQ(analyzer.histogram[10], 3);
  EXPECT_EQ(analyzer.histogram[150], 2);
  EXPECT_EQ(analyzer.frameCount, 5);
}

}  // namespace
