#include "audio/OverlapSearch.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/AdjustSpeed.h"
#include "audio/VectorLoops.h"
#include "platform/base/SampleRate.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/ScratchFolder.h"

namespace {

// The overlaps the speed change searches at a sample rate: +-10 ms around
// half a 32 ms frame, within a sixteenth of the frame from either end.
struct RateCase {
  unsigned rate;
  OverlapRange range;
  int frame;
};
constexpr RateCase kRates[] = {
    {8000, {128, 48, 208}, 256},    {11025, {176, 65, 286}, 352},   {16000, {256, 96, 416}, 512},
    {22050, {352, 131, 572}, 705},  {44100, {705, 264, 1146}, 1411},
};

// The search as a plain loop: every overlap's products summed one by one.
int DirectSearch(const OverlapRange& r, const short* f, int H, const short* a, int D) {
  int maxLag = std::min({D, r.hi, OverlapSearch::kLagCap});
  if (maxLag >= H) maxLag = H - 1;
  if (r.lo >= H) return H / 2;
  int d = D >= H / 2 ? H / 2 : 0;
  if (maxLag < r.lo) return d;
  std::array<float, OverlapSearch::kLagCap + 5> c{};
  for (int l = r.lo; l <= maxLag; ++l) {
    int64_t sum = 0;
    for (int i = 0; i < l; ++i) sum += int32_t{f[i]} * a[D - l + i];
    c[l + 2] = static_cast<float>(sum) / static_cast<float>(l);
  }
  float peak = 0.0f;
  for (int l = r.lo; l <= maxLag; ++l) {
    const int first = std::max(l - 2, r.lo), last = std::min(l + 2, maxLag);
    float sum = 0.0f;
    for (int k = first; k <= last; ++k) sum += c[k + 2];
    c[l + 2] = sum / static_cast<float>(last - first + 1);
    peak = std::max(peak, c[l + 2]);
  }
  int best = -1;
  for (int l = r.lo; l <= maxLag; ++l) {
    const float* s = &c[l + 2];
    if (s[0] > s[-1] && s[0] > s[1] && s[0] > 0.75f * peak &&
        (best < 0 || std::abs(r.half - l) < std::abs(r.half - best))) {
      best = l;
    }
  }
  if (best >= 0 && std::abs(r.half - best) < maxLag) d = best;
  return d;
}

// A few seconds of espeak-ng speech at the given rate.
std::vector<short> Speech(unsigned rate) {
  static const std::string kText =
      "Please call Stella. Ask her to bring these things with her from the store: "
      "six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack.";
  ScratchFolder dir;
  const std::string wav = dir.Path("speech.wav"), raw = dir.Path("speech.raw");
  int status = -1;
  audiotest::Run("espeak-ng -v en -w '" + wav + "' '" + kText + "' 2>&1", &status);
  if (status != 0) return {};
  audiotest::Run("sox '" + wav + "' -r " + std::to_string(rate) + " -c 1 -b 16 -e signed -t raw '" + raw + "' 2>&1",
                 &status);
  if (status != 0) return {};
  const std::vector<uint8_t> bytes = audiotest::ReadFile(raw);
  std::vector<short> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

struct Mismatches {
  int searched = 0;
  int found = 0;  // searches that took a peak rather than the default
  int differ = 0;
  std::string first;
};

// Searches frames of `input` against the output ends of `output` every `step`
// samples, the way the speed change meets them: short outputs at the start,
// whole frames in the middle, cut frames at the end of the input.
void Compare(const RateCase& rc, const std::vector<short>& input, const std::vector<short>& output,
             double speed, int step, Mismatches& m) {
  OverlapSearch search(rc.range);
  const int n = static_cast<int>(input.size());
  for (int D = 1; D < static_cast<int>(output.size()); D += step) {
    const int p = std::min(static_cast<int>((D - rc.range.half) * speed), n - 1);
    const int at = std::max(p, 0);
    const int H = std::min(rc.frame, n - at);
    const short* f = input.data() + at;
    const int got = search.Find(f, H, output.data(), D);
    const int want = DirectSearch(rc.range, f, H, output.data(), D);
    ++m.searched;
    if (want != H / 2 && want != 0) ++m.found;
    if (got != want && m.differ++ == 0) {
      m.first = "D " + std::to_string(D) + " p " + std::to_string(at) + " H " + std::to_string(H) + ": " +
                std::to_string(got) + " instead of " + std::to_string(want);
    }
  }
}

TEST(OverlapSearch, PicksTheLagsOfTheDirectSearchOnSpeech) {
  for (const RateCase& rc : kRates) {
    SCOPED_TRACE(testing::Message() << rc.rate << " Hz");
    const std::vector<short> speech = Speech(rc.rate);
    ASSERT_GT(speech.size(), 2u * rc.rate) << "espeak-ng and sox make the speech";
    Mismatches m;
    for (double speed : {0.6, 1.7}) {
      size_t count = 0;
      std::unique_ptr<short[]> out(AdjustSpeed(speech.data(), speech.size(), rc.rate, speed, count));
      ASSERT_TRUE(out);
      // About one search every two frames, at shifting places.
      Compare(rc, speech, std::vector<short>(out.get(), out.get() + count), speed, rc.frame + 7, m);
    }
    EXPECT_EQ(m.differ, 0) << "of " << m.searched << " searches; first at " << m.first;
    EXPECT_GT(m.found, m.searched / 2);  // the peaks, not only the defaults, are compared
  }
}

// The largest sums the search meets: full-scale noise and square waves, whose
// products reach 2^30 each.
TEST(OverlapSearch, PicksTheLagsOfTheDirectSearchAtFullScale) {
  const RateCase& rc = kRates[3];
  std::mt19937 random(7);
  std::vector<short> noise(rc.rate), square(rc.rate), clipped(rc.rate);
  for (short& v : noise) v = static_cast<short>(random());
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 32767 : -32768;
  for (size_t i = 0; i < clipped.size(); ++i) {
    clipped[i] = static_cast<short>(std::clamp(60000.0 * std::sin(i * 0.031), -32768.0, 32767.0));
  }
  for (bool avx2 : {true, false}) {
    UseAvx2Loops(avx2);
    for (const auto* input : {&noise, &square, &clipped}) {
      Mismatches m;
      Compare(rc, *input, *input, 1.0, 37, m);
      EXPECT_EQ(m.differ, 0) << "of " << m.searched << " searches; first at " << m.first << (avx2 ? "" : ", plain loops");
    }
  }
  UseAvx2Loops(true);
}

// The whole speed change in plain form: one long output without flushing,
// every frame placed by the direct search.
std::vector<short> PlainSpeedChange(const std::vector<short>& x, unsigned rate, double speed) {
  const int N = static_cast<int>(rate * 0.032), half = N / 2;
  const OverlapRange r{half, std::max({static_cast<int>(half - 0.01 * rate), N / 16, 1}),
                       std::min(static_cast<int>(half + 0.01 * rate), 15 * N / 16)};
  const long hop = static_cast<long>(rate * (speed * 0.016));
  const size_t n = x.size();
  const size_t room = static_cast<size_t>(n / speed) + 4 * N;
  std::vector<float> values(room), weights(room);
  std::vector<short> out(room);
  auto normalise = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const double mean = values[k] / (weights[k] > 0.0f ? weights[k] : 1.0f);
      out[k] = static_cast<short>(static_cast<int>(mean + (mean < 0.0 ? -0.5 : 0.5)));
    }
  };
  for (int i = 1; i <= half; ++i) {
    const float weight = static_cast<float>(0.5 + 0.5 * std::cos(i * 3.141592653589 / (half + 1)));
    values[i - 1] = x[i - 1] * weight;
    weights[i - 1] = weight;
  }
  normalise(0, half);
  const double target = static_cast<double>(n) / rate / speed;
  double produced = 0.016;
  size_t D = half;
  while (target > produced) {
    const double frames = produced * speed / (speed * 0.016) - 1;
    size_t p = static_cast<size_t>(std::max(0L, static_cast<long>(frames * hop)));
    if (n >= static_cast<size_t>(N)) p = std::min(p, n - N);
    const int H = p >= n ? 0 : static_cast<int>(std::min<size_t>(N, n - p));
    const size_t I = D - DirectSearch(r, x.data() + p, H, out.data(), static_cast<int>(D));
    for (int i = 0; i < H; ++i) {
      const float w = static_cast<float>(0.5 - 0.5 * std::cos((i + 1) * 6.283185307178 / (H + 1)));
      values[I + i] += x[p + i] * w;
      weights[I + i] += w;
    }
    normalise(I, I + H);
    if (I + H <= D) {
      produced += 1.0 / rate;
    } else {
      produced += static_cast<double>(I + H - D) / rate;
      D = I + H;
    }
  }
  out.resize(D);
  return out;
}

// Every output sample, at every speed a learner picks, is that of the plain
// form: on speech, and on the full-scale and steady synthetic sounds.
TEST(OverlapSearch, SpeedChangeGivesTheSamplesOfThePlainSearch) {
  constexpr unsigned kRate = pemu::kSampleRate;
  std::mt19937 random(11);
  std::vector<short> noise(kRate), square(kRate);
  for (short& v : noise) v = static_cast<short>(random());
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 32767 : -32768;
  struct Sound {
    const char* name;
    std::vector<short> samples;
  };
  const Sound sounds[] = {{"speech", Speech(kRate)},
                          {"tone", testsound::Samples({.hz = 220, .amplitude = 8000}, 2 * kRate)},
                          {"noise", noise},
                          {"square", square}};
  ASSERT_GT(sounds[0].samples.size(), 2u * kRate) << "espeak-ng and sox make the speech";
  for (const Sound& sound : sounds) {
    for (double speed : {0.5, 0.7, 0.8, 1.25, 1.5, 2.0}) {
      const std::vector<short> plain = PlainSpeedChange(sound.samples, kRate, speed);
      for (bool avx2 : {true, false}) {  // the loops the processor picks, and the plain ones
        SCOPED_TRACE(testing::Message() << sound.name << " at speed " << speed << (avx2 ? "" : ", plain loops"));
        UseAvx2Loops(avx2);
        size_t count = 0;
        std::unique_ptr<short[]> out(AdjustSpeed(sound.samples.data(), sound.samples.size(), kRate, speed, count));
        UseAvx2Loops(true);
        ASSERT_TRUE(out);
        ASSERT_EQ(count, plain.size());
        const auto differ = std::mismatch(plain.begin(), plain.end(), out.get());
        EXPECT_EQ(differ.first, plain.end()) << "first difference at sample " << differ.first - plain.begin();
      }
    }
  }
}

// Frames shorter than the range, and outputs shorter than the range, keep the
// defaults and the limits of the direct search.
TEST(OverlapSearch, ShortFramesAndOutputsKeepTheDefaults) {
  const RateCase& rc = kRates[3];
  OverlapSearch search(rc.range);
  const std::vector<short> tone = testsound::Samples({.hz = 300}, 4000);
  for (int H : {0, 1, 130, 131, 132, 300, 573, 705}) {
    for (int D : {1, 100, 131, 132, 200, 572, 3000}) {
      SCOPED_TRACE(testing::Message() << "H " << H << " D " << D);
      EXPECT_EQ(search.Find(tone.data(), H, tone.data(), D), DirectSearch(rc.range, tone.data(), H, tone.data(), D));
    }
  }
}

// Every change of rate plans new transforms. Another library of the process
// plans its own at the same time, under a lock of its own or none: FFTW's
// planner must still see one planner call at a time. Both run on detached
// threads, so that a planner that hangs fails the test instead of holding it.
TEST(OverlapSearchConcurrency, PlansWhileAnotherLibraryPlans) {
  struct Shared {
    std::vector<short> tone[2];
    std::vector<short> serial[2];
    std::atomic<bool> done{false};
  };
  static constexpr unsigned kRatesUsed[] = {16000, 22050};
  auto shared = std::make_shared<Shared>();
  for (int k = 0; k < 2; ++k) {
    shared->tone[k] = testsound::Samples({.hz = 200, .amplitude = 8000, .rate = kRatesUsed[k]}, kRatesUsed[k] / 20);
    size_t count = 0;
    std::unique_ptr<short[]> out(AdjustSpeed(shared->tone[k].data(), shared->tone[k].size(), kRatesUsed[k], 0.7, count));
    ASSERT_TRUE(out);
    shared->serial[k].assign(out.get(), out.get() + count);
  }
  std::packaged_task<bool()> speedChanges([shared] {
    bool same = true;
    for (int round = 0; round < 200 && same; ++round) {
      const int k = round % 2;
      size_t count = 0;
      std::unique_ptr<short[]> out(
          AdjustSpeed(shared->tone[k].data(), shared->tone[k].size(), kRatesUsed[k], 0.7, count));
      same = out && std::vector<short>(out.get(), out.get() + count) == shared->serial[k];
    }
    shared->done = true;
    return same;
  });
  std::packaged_task<void()> otherPlans([shared] {
    double* real = fftw_alloc_real(4096);
    fftw_complex* spectrum = fftw_alloc_complex(2049);
    for (int round = 0; !shared->done; ++round) {
      const int size = 64 + 96 * (round % 41);
      fftw_destroy_plan(fftw_plan_dft_r2c_1d(size, real, spectrum, FFTW_ESTIMATE));
    }
    fftw_free(spectrum);
    fftw_free(real);
  });
  auto same = speedChanges.get_future();
  auto planned = otherPlans.get_future();
  std::thread(std::move(speedChanges)).detach();
  std::thread(std::move(otherPlans)).detach();
  ASSERT_EQ(same.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the speed changes did not end";
  ASSERT_EQ(planned.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the other planner did not end";
  EXPECT_TRUE(same.get());
}

}  // namespace
