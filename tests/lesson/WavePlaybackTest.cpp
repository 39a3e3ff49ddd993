// Playing sample ranges at a speed factor on the virtual loudspeaker, and
// the length the command handler waits for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "app/lesson/WavePlayback.h"
#include "audio/WaveOut.h"
#include "tests/lesson/LessonScratch.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using wavedev::VirtualAudio;

constexpr char kSpeakerMessage[] =
    "Failed to detect your speaker. \nPlease click 'OK' to change the speaker settings.";

// Climbs from -10000 to 9999 and starts over after 20000 samples. Neighbours differ, so a range
// played one sample too early or too late does not compare equal.
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i % 20000 - 10000);
  return s;
}

// `end` is one past the last sample. The expected time is the range's length over the speed, at
// 22050 samples a second, with fractions cut off.
struct RangeCase {
  const char* name;
  size_t count;
  int first, end;
  float speed;
  int expectedMs;
  size_t heardFrom, heardTo;  // at speed 1: the samples the loudspeaker must hear
};

class WavePlaybackTest : public testing::Test {
 protected:
  // SpeakerMessageTest also takes its paths, its environment and the recorded message boxes from
  // here.
  LessonScratch scratch_;
};

// Samples 2205 to 4410 are 2205 samples, or 100 ms. At speed 0.7 the 22050 samples become 31500,
// which last 1428.57 ms and are told as 1428. Empty, reversed and outlying ranges give 0, which
// callers can tell from the negative error codes.
TEST_F(WavePlaybackTest, PlaysTheRangeAndTellsItsLength) {
  const RangeCase cases[] = {
      {"one second", 22050, 0, 22050, 1.0f, 1000, 0, 22050},
      {"a middle range", 22050, 2205, 4410, 1.0f, 100, 2205, 4410},
      {"half speed", 22050, 0, 22050, 0.5f, 2000, 0, 0},
      {"double speed", 22050, 0, 22050, 2.0f, 500, 0, 0},
      {"speed 0.7", 22050, 0, 22050, 0.7f, 1428, 0, 0},
      {"an empty range", 22050, 100, 100, 1.0f, 0, 0, 0},
      {"a reversed range", 22050, 500, 100, 1.0f, 0, 0, 0},
      {"a range past both ends is clamped", 22050, -5000, 90000, 1.0f, 1000, 0, 22050},
      {"a range wholly past the end", 22050, 30000, 40000, 1.0f, 0, 0, 0},
  };
  for (const RangeCase& c : cases) {
    // Samples of the previous case would otherwise be compared with this one's.
    LessonScratch::ResetLoudspeaker();
    const std::vector<int16_t> sound = Ramp(c.count);
    CWaveOut player;
    EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), static_cast<unsigned>(c.count), c.first, c.end,
                             c.speed),
              c.expectedMs)
        << c.name;
    // At other speeds the samples heard are not those of the source, so those cases check the
    // length alone and leave heardFrom and heardTo at 0.
    if (c.speed == 1.0f) {
      const std::vector<int16_t> expected(sound.begin() + c.heardFrom, sound.begin() + c.heardTo);
      EXPECT_EQ(HeardAfter(expected.size()), expected) << c.name;
    }
  }
}

// Both bounds are themselves allowed. NaN needs a case of its own because it compares false with
// everything: a test for "below 0.25 or above 4" would let it through.
TEST_F(WavePlaybackTest, RefusesSpeedsOutsideAQuarterToFourAndStaysSilent) {
  const std::vector<int16_t> sound = Ramp(22050);
  for (float speed : {0.0f, -1.0f, 0.2f, 4.5f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    CWaveOut player;
    EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), 22050, 0, 22050, speed), -1) << speed;
  }
  // Gives a playback started by mistake time to reach the loudspeaker before the silence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(VirtualAudio::Played(), IsEmpty());
  CWaveOut player;
  EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), 22050, 0, 22050, 0.25f), 4000);
  // Fractions are dropped twice: 22050 / 4 gives 5512 samples, and those last 249.98 ms. Dividing
  // the full second by 4 would give 250.
  EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), 22050, 0, 22050, 4.0f), 249);  // 5512 samples
}

// At half speed the 4,410,000 samples become 8,820,000. Times 1000 that is 8.82 billion, more than
// 32 bits hold, so the milliseconds need wider arithmetic.
TEST_F(WavePlaybackTest, LengthsOfLongRangesDoNotOverflow) {
  const std::vector<int16_t> sound(200 * 22050, 0);  // 200 s
  CWaveOut player;
  EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), static_cast<unsigned>(sound.size()), 0,
                           static_cast<int>(sound.size()), 0.5f),
            400000);
  player.Stop();
}

// Compares the returned length with the times the loudspeaker logged. The 6615 samples last 300 ms
// at speed 1 and, as 13230 samples, 600 ms at speed 0.5; 50 ms are left for scheduling.
TEST_F(WavePlaybackTest, TheLengthMatchesTheRealTimeOfPlaying) {
  const std::vector<int16_t> sound = Ramp(22050);
  for (float speed : {1.0f, 0.5f}) {
    VirtualAudio::Reset();  // real-time pacing
    CWaveOut player;
    const int ms = PlayWaveBuffer(&player, sound.data(), 22050, 0, 6615, speed);
    const size_t played = static_cast<size_t>(6615 / speed);
    HeardAfter(played - 1);
    const auto log = VirtualAudio::Played();
    ASSERT_EQ(log.size(), 1u) << speed;
    EXPECT_NEAR((log[0].endSeconds - log[0].startSeconds) * 1000.0, ms, 50.0) << speed;
  }
}

// The settings program runs as a process of its own, so the tests learn of its start from the
// marker file it writes.
class SpeakerMessageTest : public WavePlaybackTest {
 protected:
  // A stand-in settings program on a PATH of its own, which notes its arguments.
  void InstallSettingsProgram() {
    const std::string bin = scratch_.Path("bin/");
    mkdir(bin.c_str(), 0700);
    ScratchFolder::WriteText(bin + "pavucontrol",
                             "#!/bin/sh\necho \"$*\" >> \"" + Marker() + "\"\n");
    chmod((bin + "pavucontrol").c_str(), 0755);
    // The PATH holds this one folder, so no real settings program can be found. The script still
    // runs, as it names its shell by full path and needs nothing but echo.
    scratch_.env().Set("PATH", bin);
  }
  std::string Marker() const { return scratch_.Path("settings-started"); }
  // Polls for up to 5 seconds (500 times 10 ms), so a program that is never started cannot hang
  // the test.
  std::string StartedSettings() {
    for (int i = 0; i < 500 && access(Marker().c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ScratchFolder::ReadText(Marker());
  }
};

TEST_F(SpeakerMessageTest, NoSpeakerGivesMinusThreeTheMessageAndThePlaybackSettings) {
  InstallSettingsProgram();
  VirtualAudio::RefuseOpen(false, true);
  const std::vector<int16_t> sound = Ramp(100);
  CWaveOut player;
  EXPECT_EQ(PlayWaveBuffer(&player, sound.data(), 100, 0, 100, 1.0f), -3);
  EXPECT_THAT(scratch_.boxes().texts(), ElementsAre(kSpeakerMessage));
  EXPECT_EQ(scratch_.boxes().records()[0].box.icon, pemu::BoxIcon::kError);
  EXPECT_EQ(StartedSettings(), "--tab=3\n");
}

TEST_F(SpeakerMessageTest, OnlyTheFirstPlayerOfTheProcessTriesTheSpeaker) {
  InstallSettingsProgram();
  VirtualAudio::RefuseOpen(false, true);
  // The check runs once per process and an earlier test may have used it up; without rearming, the
  // first player might show no box.
  RearmSpeakerCheck();
  CWaveOut first, second;
  InitWaveOut(first);
  InitWaveOut(second);
  EXPECT_THAT(scratch_.boxes().texts(), ElementsAre(kSpeakerMessage));
  const std::vector<int16_t> sound = Ramp(100);
  // The skipped check does not mark the second player as working: its playback tries the device
  // itself, fails with -3 and shows the second box.
  EXPECT_EQ(PlayWaveBuffer(&second, sound.data(), 100, 0, 100, 1.0f), -3);
  EXPECT_EQ(scratch_.boxes().texts().size(), 2u);  // each failed playback tells again
}

}  // namespace
