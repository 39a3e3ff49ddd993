/*
 * Checks how syllables are ranked by intensity, pitch and duration when values tie or fewer than
 * three exist. Each test fills per-syllable vectors on a fake and then sets the count, which
 * limits how many entries take part. Three small wrappers gather the finders' output pointers into
 * one comparable, printable value.
 */
#include "engine/core/AlignedAudio.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/FakeAlignedAudio.h"

namespace {

struct TopThree {
  int first, second, third;
  bool operator==(const TopThree&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TopThree& t) {
  return os << t.first << "," << t.second << "," << t.third;
}

TopThree Intensity(FakeAlignedAudio& a) {
  TopThree t{};
  a.FindHighIntensitySyallbles(&t.first, &t.second, &t.third);
  return t;
}
TopThree Pitch(FakeAlignedAudio& a) {
  TopThree t{};
  a.FindHighPitchSyallbles(&t.first, &t.second, &t.third);
  return t;
}
TopThree Duration(FakeAlignedAudio& a) {
  TopThree t{};
  a.FindLongDurationSyallbles(&t.first, &t.second, &t.third);
  return t;
}

TEST(AlignedAudioFinders, TiesAndShortUtterances) {
  FakeAlignedAudio a;
  a.syllableIntensity = {5, 9, 9};
  a.syllablePitch = {200, 200, 150};
  a.syllableDuration = {7, 7, 3};
  a.SetSyllableCount(3);
  EXPECT_EQ(Intensity(a), (TopThree{1, 2, 0}));
  // Among equal pitches the later index ranks first (1 before 0), whereas intensity and duration
  // put the earlier one first.
  EXPECT_EQ(Pitch(a), (TopThree{1, 0, 2}));
  EXPECT_EQ(Duration(a), (TopThree{0, 1, 2}));

  // The vectors keep three entries; only the count shrinks, and the rank left without a syllable
  // reads -1.
  a.SetSyllableCount(2);
  EXPECT_EQ(Intensity(a).third, -1);
  EXPECT_EQ(Pitch(a).third, -1);
  EXPECT_EQ(Duration(a).third, -1);

  a.SetSyllableCount(0);
  EXPECT_EQ(Intensity(a), (TopThree{-1, -1, -1}));
  EXPECT_EQ(Pitch(a), (TopThree{-1, -1, -1}));
  EXPECT_EQ(Duration(a), (TopThree{-1, -1, -1}));
}

TEST(AlignedAudioFinders, AllUnvoicedYieldsLastThree) {
  FakeAlignedAudio a;
  a.syllablePitch = {0, 0, 0, 0};
  a.SetSyllableCount(4);
  EXPECT_EQ(Pitch(a), (TopThree{3, 2, 1}));
}

TEST(AlignedAudioFinders, AveragePitchTruncates) {
  FakeAlignedAudio a;
  a.syllablePitch = {101, 100};
  a.SetSyllableCount(2);
  // 201 / 2 is 100.5, which is cut to 100.
  EXPECT_EQ(a.GetUttAveragePitch(), 100);
  a.SetSyllableCount(0);
  EXPECT_EQ(a.GetUttAveragePitch(), 0);
}

}  // namespace
