/*
 * Tests the speed change on raw samples and on CWave objects. Tones and ramps go through
 * AdjustSpeed, and the results are judged by length, by an unchanged start, and by measurements of
 * pitch, loudness and smoothness made with the helpers at the top. Further tests cover refused
 * arguments, stereo input, calls from several threads, and a seeded random run that must finish
 * within a time limit.
 */
#include "audio/AdjustSpeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "audio/Wave.h"
#include "platform/base/SampleRate.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = pemu::kSampleRate;
// At 22050 samples a second 32 ms is 705.6 samples, cut to 705; half of that is cut to 352.
constexpr size_t kFrame = 705;  // 32 ms
constexpr size_t kHalf = 352;
constexpr size_t kUntouched = kFrame - 572;  // no frame after the first reaches back here
constexpr double kSpeeds[] = {0.5, 0.8, 1.25, 1.5, 2.0};

// count starts at a value no test expects, so the check for zero shows that a refused call really
// resets it. The returned array belongs to the caller, and the unique_ptr frees it with delete[].
std::vector<short> Adjust(const std::vector<short>& in, double speed, unsigned rate = kRate) {
  size_t count = 12345;
  std::unique_ptr<short[]> out(AdjustSpeed(in.data(), in.size(), rate, speed, count));
  if (!out) {
    EXPECT_EQ(count, 0u);
    return {};
  }
  return {out.get(), out.get() + count};
}

// The range must not be empty after `to` is clamped, as the mean divides by its length.
double Rms(const std::vector<short>& s, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, s.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Signal-to-residual ratio in dB of the best fit a sin + b cos + c at hz.
double SineFitSnr(const short* x, size_t n, double hz) {
  // Normal equations of the least-squares fit: three columns for sine, cosine and constant, and a
  // fourth for the right-hand side.
  double m[3][4] = {};
  for (size_t i = 0; i < n; ++i) {
    const double basis[3] = {std::sin(2 * M_PI * hz * i / kRate), std::cos(2 * M_PI * hz * i / kRate), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[i];
    }
  }
  // Clears everything off the diagonal, so each coefficient is then its row's last column divided
  // by its diagonal entry. No rows are swapped, so the pivots must not be zero.
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan on the normal equations
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = 0; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  double signal = 0, residual = 0;
  for (size_t i = 0; i < n; ++i) {
    const double fit = m[0][3] / m[0][0] * std::sin(2 * M_PI * hz * i / kRate) +
                       m[1][3] / m[1][1] * std::cos(2 * M_PI * hz * i / kRate) + m[2][3] / m[2][2];
    signal += fit * fit;
    residual += (x[i] - fit) * (x[i] - fit);
  }
  // The floor on the residual avoids a division by zero for a perfect fit.
  return 10 * std::log10(signal / std::max(residual, 1e-9));
}

// Frequency from the interpolated rising zero crossings.
double ZeroCrossingHz(const std::vector<short>& s) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // Places the crossing between the two samples by a straight line: from -30 to 10 it lies 30
      // / 40 = 0.75 of a sample after the first.
      const double at = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods, so 221 crossings spread over 22050 samples mean 220 Hz.
  // Fewer than two give no period, and the result is 0.
  return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

// A click where two frames are joined badly shows up as a step larger than any in the input.
int MaxStep(const std::vector<short>& s) {
  int step = 0;
  for (size_t i = 1; i < s.size(); ++i) step = std::max(step, std::abs(s[i] - s[i - 1]));
  return step;
}

TEST(AdjustSpeed, RejectsBadArgumentsAndCopiesAtSpeedOne) {
  const std::vector<short> in = audiotest::Ramp(5000);
  // Not zero, so that the check after the first call proves the count was reset.
  size_t count = 7;
  EXPECT_EQ(AdjustSpeed(in.data(), in.size(), kRate, 0.0, count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(AdjustSpeed(in.data(), in.size(), kRate, -1.0, count), nullptr);
  // NaN compares false with everything, so a plain test for speed <= 0 would let it through.
  EXPECT_EQ(AdjustSpeed(in.data(), in.size(), kRate, NAN, count), nullptr);
  EXPECT_EQ(AdjustSpeed(nullptr, 10, kRate, 2.0, count), nullptr);
  EXPECT_EQ(AdjustSpeed(in.data(), 0, kRate, 2.0, count), nullptr);
  EXPECT_EQ(AdjustSpeed(in.data(), in.size(), 0, 2.0, count), nullptr);
  EXPECT_EQ(AdjustSpeed(in.data(), in.size(), 40, 2.0, count), nullptr);  // no frame at 40 Hz
  EXPECT_EQ(Adjust(in, 1.0), in);
}

TEST(AdjustSpeed, InputShorterThanHalfAFrameIsCopied) {
  // 351 is the longest input below kHalf, the last length that is copied whatever the speed.
  for (size_t n : {1, 100, 351}) {
    const std::vector<short> in = audiotest::Ramp(n, 7);
    EXPECT_EQ(Adjust(in, 2.0), in) << n;
    EXPECT_EQ(Adjust(in, 0.5), in) << n;
  }
}

TEST(AdjustSpeed, LengthFollowsTheSpeedAndTheStartIsKept) {
  const std::vector<short> in = testsound::Samples({.hz = 220}, kRate);
  for (double speed : kSpeeds) {
    const std::vector<short> out = Adjust(in, speed);
    // One second at speed 2 should give 11025 samples, and a frame either way is allowed because
    // output is built from whole frames.
    EXPECT_NEAR(static_cast<double>(out.size()), in.size() / speed, kFrame) << speed;
    // The first frame continues the start exactly where it lies in the input.
    ASSERT_GE(out.size(), kHalf);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + kUntouched, out.begin())) << speed;
  }
}

// A steady tone keeps its pitch, its loudness and its smoothness.
TEST(AdjustSpeed, KeepsPitchLoudnessAndContinuity) {
  constexpr size_t kWindow = 220;  // 10 ms
  using testsound::Tone;
  for (const Tone tone : {Tone{.hz = 150, .amplitude = 12000}, Tone{.hz = 220, .amplitude = 8000},
                          Tone{.hz = 440, .amplitude = 6000}}) {
    const std::vector<short> in = testsound::Samples(tone, 2 * kRate);
    for (double speed : kSpeeds) {
      SCOPED_TRACE(testing::Message() << tone.hz << " Hz at speed " << speed);
      const std::vector<short> out = Adjust(in, speed);
      double worst = 1e9;
      // Each window gets its own fit with a free phase, so a phase that drifts along the output
      // costs nothing while a break inside a window does. A tail shorter than a window is not
      // measured.
      for (size_t at = 0; at + kWindow <= out.size(); at += kWindow) {
        worst = std::min(worst, SineFitSnr(out.data() + at, kWindow, tone.hz));
      }
      // 30 dB means the residual holds at most a thousandth of the fit's power, even in the worst
      // window.
      EXPECT_GE(worst, 30.0);
      EXPECT_NEAR(ZeroCrossingHz(out), tone.hz, 0.01 * tone.hz);
      EXPECT_LE(MaxStep(out), MaxStep(in) * 11 / 10);
      // 1 dB is a change of about 12 percent in amplitude.
      EXPECT_NEAR(20 * std::log10(Rms(out) / Rms(in)), 0.0, 1.0);
    }
  }
}

TEST(AdjustSpeed, WaveFormKeepsFormatAndMayWorkInPlace) {
  CWave wave = audiotest::MakeWave(testsound::Samples({.hz = 220}, kRate));
  ASSERT_TRUE(AdjustSpeed(wave, 2.0, wave));
  EXPECT_NEAR(wave.GetNumOfSamples() / 2.0, kRate / 2.0, kFrame);
  EXPECT_EQ(wave.GetFormat(), DefaultWaveFormat());

  CWave out = audiotest::MakeWave(audiotest::Ramp(10));
  EXPECT_FALSE(AdjustSpeed(wave, 0.0, out));
  CWave copy;
  ASSERT_TRUE(AdjustSpeed(wave, 1.0, copy));
  EXPECT_EQ(audiotest::Samples(copy), audiotest::Samples(wave));
}

TEST(AdjustSpeed, StereoIsRefusedAndOutputLeftAlone) {
  ScratchFolder dir;
  const std::filesystem::path path = dir.Path("stereo.wav");
  int status = -1;
  // Needs the sox command on the test machine; the status check stops the test early if the file
  // wasn't made.
  audiotest::Run("sox -n -r 22050 -c 2 -b 16 '" + path.string() + "' synth 0.2 sine 300 2>&1", &status);
  ASSERT_EQ(status, 0);
  CWave stereo;
  stereo.Load(path.wstring());
  // Without this check a file loaded as mono would make the refusal below meaningless.
  ASSERT_EQ(stereo.GetFormat().nChannels, 2);
  // Filled with a known ramp so that any write by the refused call shows.
  CWave out = audiotest::MakeWave(audiotest::Ramp(10));
  EXPECT_FALSE(AdjustSpeed(stereo, 1.5, out));
  EXPECT_EQ(audiotest::Samples(out), audiotest::Ramp(10));
}

// Every length and speed must end, with an output of about n / speed. The
// calls run on another thread so that a loop that never ends fails the test
// instead of hanging it.
TEST(AdjustSpeed, EndsForAnyLengthSpeedAndRate) {
  // The lambda captures nothing, so the detached thread can outlive this test without touching its
  // locals. It returns an AssertionResult, which leaves the reporting to the test's own thread.
  std::packaged_task<testing::AssertionResult()> task([] {
    // A fixed seed repeats the same sequence of inputs on a given standard library, so a failure
    // can be reproduced.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<size_t> length(0, 30000);
    std::uniform_real_distribution<double> speed(0.25, 4.0);
    std::uniform_int_distribution<int> kind(0, 3);
    const unsigned rates[] = {8000, 11025, 16000, 22050, 44100};
    for (int round = 0; round < 300; ++round) {
      const size_t n = length(random);
      // Every tenth round takes a fixed speed in turn: round 30 gives index 30 / 10 % 5 = 3, which
      // is 1.5.
      const double s = round % 10 == 0 ? kSpeeds[round / 10 % 5] : speed(random);
      const unsigned rate = rates[round % 5];
      std::vector<short> in(n);
      switch (kind(random)) {
        case 0: break;  // silence
        // The tone stays below 2050 Hz, well under half of the lowest rate (4000 Hz).
        case 1: in = testsound::Samples({.hz = 50.0 + random() % 2000, .amplitude = 20000, .rate = rate}, n); break;
        case 2: for (short& v : in) v = static_cast<short>(random()); break;
        default: in = audiotest::Ramp(n); break;
      }
      size_t count = 0;
      std::unique_ptr<short[]> out(AdjustSpeed(in.data(), n, rate, s, count));
      const double frame = rate * 0.032;
      // Inputs under half a frame are exempt from the length check because they are copied: 100
      // samples at speed 2 stay 100, not 50. The extra 1 in the tolerance allows for rounding.
      if (n == 0) {
        if (out) return testing::AssertionFailure() << "output for no input";
      } else if (!out || (n >= frame / 2 && std::abs(count - n / s) > frame + 1)) {
        return testing::AssertionFailure() << "n " << n << " speed " << s << " rate " << rate << " gave " << count;
      }
    }
    // Inputs between half a frame and a frame, where the whole input is one
    // frame and an overlap of all of it would end no frame.
    for (size_t n = kHalf; n < kFrame; ++n) {
      const std::vector<short> in = testsound::Samples({.hz = 300}, n);
      for (double s : kSpeeds) {
        size_t count = 0;
        std::unique_ptr<short[]> out(AdjustSpeed(in.data(), n, kRate, s, count));
        if (!out) return testing::AssertionFailure() << "no output for n " << n << " speed " << s;
      }
    }
    return testing::AssertionSuccess();
  });
  // The future must be taken before the task is moved into the thread. Unlike one from std::async,
  // it doesn't wait for the task when destroyed, so a timeout can end the test.
  auto fuzz = task.get_future();
  std::thread(std::move(task)).detach();  // a call that never ends must not hold up the test
  ASSERT_EQ(fuzz.wait_for(60s), std::future_status::ready) << "a speed change did not end";
  EXPECT_TRUE(fuzz.get());
}

// Calls from several threads share the work buffers under one lock and give
// what serial calls give.
TEST(AdjustSpeedConcurrency, ThreadsGiveTheSerialResults) {
  const std::vector<short> in = testsound::Samples({.hz = 180}, kRate);
  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<std::vector<short>> serial;
  for (double speed : kSpeeds) serial.push_back(Adjust(in, speed));
  auto worker = [&](int offset) {
    for (int round = 0; round < 2; ++round) {
      for (size_t k = 0; k < serial.size(); ++k) {
        // The offset makes each thread start at a different speed, so different speeds overlap:
        // offset 1 runs 1, 2, 3, 4, 0.
        const size_t i = (k + offset) % serial.size();
        size_t count = 0;
        std::unique_ptr<short[]> out(AdjustSpeed(in.data(), in.size(), kRate, kSpeeds[i], count));
        // Exact equality: one sample spoiled by another thread's use of the buffers fails the
        // test.
        if (!out || std::vector<short>(out.get(), out.get() + count) != serial[i]) return false;
      }
    }
    return true;
  };
  // Without launch::async the library may put off the work until get(), and the calls would run
  // one after another.
  auto a = std::async(std::launch::async, worker, 0);
  auto b = std::async(std::launch::async, worker, 1);
  auto c = std::async(std::launch::async, worker, 2);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
}

}  // namespace
