#include "app/shell/core/RecordingLimits.h"

#include <gtest/gtest.h>

#include "tests/engine/FakeAlignedAudio.h"

namespace {

// A tutor of phonemes "abcd" whose gaps are given in samples.
FakeAlignedAudio TutorWithGaps(int afterFirst, int afterSecond, int afterThird) {
  FakeAlignedAudio tutor;
  tutor.phonemes = "abcd";
  int at = 1000;
  const int gaps[] = {afterFirst, afterSecond, afterThird, 0};
  for (int gap : gaps) {
    tutor.phonemeStart.push_back(at);
    tutor.phonemeEnd.push_back(at + 2000);
    at += 2000 + gap;
  }
  return tutor;
}

TEST(RecordingLimitsTest, LongestInnerGap) {
  EXPECT_EQ(LongestInnerGapMs(nullptr), -1);
  auto shortGaps = TutorWithGaps(0, 100, 0);
  EXPECT_EQ(LongestInnerGapMs(&shortGaps), 300);           // raised to 0.3 s
  auto firstGapOnly = TutorWithGaps(22050, 0, 0);
  EXPECT_EQ(LongestInnerGapMs(&firstGapOnly), 300);        // after phoneme 0: not measured
  auto lastGap = TutorWithGaps(0, 0, 11025);
  EXPECT_EQ(LongestInnerGapMs(&lastGap), 500);
  auto secondGap = TutorWithGaps(0, 8820, 4410);
  EXPECT_EQ(LongestInnerGapMs(&secondGap), 400);
  FakeAlignedAudio two;
  two.phonemes = "ab";
  EXPECT_EQ(LongestInnerGapMs(&two), 300);
}

TEST(RecordingLimitsTest, PauseAndLength) {
  const struct {
    const char* name;
    int gapMs;
    int tutorSamples;
    size_t candidates;
    int pause;
    double seconds;
  } cases[] = {
      {"2 s tutor, 0.2 s gap", 300, 44100, 1, 500, 3.0},
      {"the same, two candidates", 300, 44100, 2, 500, 4.5},
      {"6 s tutor", 300, 132300, 1, 1200, 12.0},
      {"12 s tutor", 300, 264600, 1, 1200, 20.0},
      {"12 s tutor, several candidates", 300, 264600, 3, 1200, 21.5},
      {"no RENEW yet", -1, 0, 0, 199, 2.5},
      {"no tutor analysis, 4.5 s", -1, 99225, 1, 699, 9.0},
      {"2.5 s tutor", 300, 55125, 1, 500, 55125 * 1.8 / 22050},
      {"huge tutor", 300, 2147483647, 1, 1200, 20.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxPauseMs(c.gapMs, c.tutorSamples), c.pause) << c.name;
    EXPECT_NEAR(MaxTakeSeconds(c.tutorSamples, c.candidates), c.seconds, 1e-4) << c.name;
  }
}

}  // namespace
