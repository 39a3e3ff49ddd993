#include "app/lesson/TakeSound.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Which frames of a take are sound: a click of one sample, however loud, or
// a frame the analyser flags as popping is not.
TEST(TakeSoundTest, SoundFrames) {
  const struct {
    const char* what;
    std::vector<int16_t> samples;
    bool popping;
    bool sound;
  } cases[] = {
      {"zeros", std::vector<int16_t>(220, 0), false, false},
      {"a device's last bits", {1, -1, 0, 8, -8, 3}, false, false},
      {"one sample of 9", {1, -1, 9, 0}, false, false},
      {"one sample of -9", {0, -9, 0}, false, false},
      {"one sample of 200", {0, 200, 0}, false, false},
      {"one sample of 3000", {3000, 0, 0}, false, false},
      {"one sample of full scale", {0, -32768}, false, false},
      {"two samples of 9", {9, 0, 0, 9}, false, true},
      {"9 and -9", {0, -9, 9}, false, true},
      {"a quiet room", {-12, 7, 15, -3, 10}, false, true},
      {"speech", std::vector<int16_t>(220, 3000), false, true},
      {"a frame the analyser flags as popping", std::vector<int16_t>(220, 20000), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TakeSound::IsSoundFrame(c.samples.data(), static_cast<int32_t>(c.samples.size()), c.popping),
              c.sound);
  }
}

// A take's frames as a string, '#' a sound frame: whether sound was heard,
// and where (each frame asked alone).
TEST(TakeSoundTest, OnlyRunsLongerThanAPopAreHeard) {
  const struct {
    const char* frames;
    const char* heardAt;  // per frame: '+' heard, '.' not
  } cases[] = {
      {"", ""},
      {"......", "......"},
      {"..#..", "....."},                      // a click or a pop of one frame
      {"..####..##...", "............."},      // of four frames, then two
      {"#####.#####", "..........."},          // two pops never join
      {"..######..", "..++++++.."},            // sound of six frames
      {"...#######", "...+++++++"},            // still sounding at the end
      {"##.#########.###", "...+++++++++...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    TakeSound sound;
    for (const char* f = c.frames; *f; ++f) sound.AddFrame(*f == '#');
    const std::string heardAt(c.heardAt);
    EXPECT_EQ(sound.FrameCount(), heardAt.size());
    EXPECT_EQ(sound.Heard(), heardAt.find('+') != std::string::npos);
    for (size_t k = 0; k < heardAt.size(); ++k) EXPECT_EQ(sound.HeardIn(k, k), heardAt[k] == '+') << k;
    EXPECT_EQ(sound.HeardIn(0, 1000), sound.Heard());
    EXPECT_FALSE(sound.HeardIn(5, 4));
    sound.Clear();
    EXPECT_FALSE(sound.Heard());
    EXPECT_EQ(sound.FrameCount(), 0u);
  }
}

}  // namespace
