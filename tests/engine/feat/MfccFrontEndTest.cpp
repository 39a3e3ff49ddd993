/*
 * Checks the computation of MFCC features from single stages up to whole recordings. The stage
 * tests compare small inputs with values worked out by hand, and the property tests feed tones and
 * a sweep through the front end or CSignalProcessing. The last test compares a full run with
 * reference numbers read from a text file. Features lie row by row, 39 values to a frame, with
 * twelve cepstra first and the energy at index 12. Frames are 551 samples long and start 220
 * samples apart, and the expected frame counts and buffer sizes follow from that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "engine/feat/MfccFrontEnd.h"
#include "engine/feat/SignalProcessing.h"
#include "tests/support/TestSound.h"

namespace {

constexpr double kPi = std::numbers::pi;

// A deterministic signal whose loudness and spectrum change over time.
std::vector<int16_t> Sweep(int n) {
  std::vector<int16_t> x(n);
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform. The upper 16 bits are used because the low bits of such a generator repeat after
    // short periods.
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    const double t = static_cast<double>(i) / n;
    // The phase grows with the square of i, so the pitch at a given moment is 200 + 6000 t Hz. It
    // ends just under 6200 Hz, well below the 11025 Hz limit.
    const double tone = std::sin(2.0 * kPi * (200.0 + 3000.0 * t) * i / 22050.0);
    // The peak is below 9000 + 200, which fits in 16 bits.
    x[i] = static_cast<int16_t>(std::lround(9000.0 * t * tone + 400.0 * noise));
  }
  return x;
}

TEST(MfccStages, HandWorkedValues) {
  double x[] = {1.0, 2.0, 3.0};
  // Each result is x[i] - 0.95 x[i-1] with the old neighbour, although the array is changed in
  // place: x[2] is 3 - 0.95 * 2 = 1.10. The first sample has no neighbour and uses itself, giving
  // 1 - 0.95.
  mfcc::PreEmphasise(x, 3, 0.95);
  EXPECT_NEAR(x[0], 0.05, 1e-12);
  EXPECT_NEAR(x[1], 1.05, 1e-12);
  EXPECT_NEAR(x[2], 1.10, 1e-12);

  // An odd length has a true middle sample, 275, where the window reaches 0.54 + 0.46 = 1. At both
  // ends it is 0.54 - 0.46 = 0.08.
  const std::vector<double> w = mfcc::HammingWindow(551);
  EXPECT_NEAR(w.front(), 0.08, 1e-12);
  EXPECT_NEAR(w.back(), 0.08, 1e-12);
  EXPECT_NEAR(w[275], 1.0, 1e-12);

  EXPECT_NEAR(MelScale(700.0), 1127.0 * std::log(2.0), 1e-9);  // 781.17
  EXPECT_NEAR(InverseMelScale(MelScale(1234.5)), 1234.5, 1e-9);

  // Entry i belongs to cepstrum i + 1, so the sine reaches its top at index 10, where 11/22 of pi
  // is a right angle.
  const std::vector<double> lifter = mfcc::CepstralLifter(12, 22.0);
  EXPECT_NEAR(lifter[0], 1.0 + 11.0 * std::sin(kPi / 22.0), 1e-12);          // 2.5655
  EXPECT_NEAR(lifter[10], 1.0 + 11.0 * std::sin(11.0 * kPi / 22.0), 1e-12);  // peak, 12

  double dc[] = {5.0, 7.0, 9.0};
  mfcc::RemoveDcOffset(dc, 3);
  EXPECT_DOUBLE_EQ(dc[0], -2.0);
  EXPECT_DOUBLE_EQ(dc[2], 2.0);
}

TEST(MfccStages, RegressionOfARampReplicatesTheEdges) {
  // Column 0 is t; column 1 receives its delta.
  const int n = 8;
  std::vector<float> rows(2 * n);
  for (int t = 0; t < n; ++t) rows[2 * t] = static_cast<float>(t);
  // With two neighbours on each side the delta is (1 * (x[t+1] - x[t-1]) + 2 * (x[t+2] - x[t-2]))
  // / 10. At t = 0 the missing rows repeat row 0, giving (1 + 2 * 2) / 10 = 0.5; at t = 1 it is (2
  // + 2 * 3) / 10 = 0.8.
  mfcc::AddRegression(rows.data(), n, 2, 0, 1, 1, 2);
  const float expected[] = {0.5f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f, 0.8f, 0.5f};
  for (int t = 0; t < n; ++t) EXPECT_NEAR(rows[2 * t + 1], expected[t], 1e-6) << t;
}

TEST(MfccStages, EnergyNormalisationFloorsFiftyDecibelsDown) {
  float e[] = {20.0f, 19.0f, 0.0f, static_cast<float>(mfcc::kLogZero)};
  mfcc::NormaliseLogEnergy(e, 4, 1, 0, 50.0, 0.1);
  // Energies are natural logarithms, so 50 dB is 5 ln 10 = 11.51, and scaled by 0.1 the floor is
  // about -0.151. The value 19 becomes 1 - (20 - 19) * 0.1 = 0.9, while 0 would become -1 and is
  // lifted to the floor.
  const double floorValue = 1.0 - 5.0 * std::log(10.0) * 0.1;
  EXPECT_EQ(e[0], 1.0f);
  EXPECT_NEAR(e[1], 0.9, 1e-6);
  EXPECT_NEAR(e[2], floorValue, 1e-6);
  EXPECT_NEAR(e[3], floorValue, 1e-6);
}

TEST(MfccStages, FilterBankUsesBinsOneToHalfMinusOne) {
  // A bin between the first and the last centre is shared by two
  // neighbouring triangles whose weights sum to one; the bins outside feed
  // only the outer slope of the first or last channel; DC and Nyquist feed
  // nothing.
  MelFilterBank bank(26, 1024, 22050.0);
  const double binHz = 22050.0 / 1024;
  std::vector<double> power(513, 0.0), out(26);
  for (int k = 0; k <= 512; ++k) {
    // Only one bin holds power in each round, so the total is the sum of that bin's weights over
    // all channels.
    power.assign(513, 0.0);
    power[k] = 1.0;
    bank.Compute(power.data(), out.data());
    double total = 0.0;
    for (double v : out) total += v;
    const double mel = MelScale(k * binHz);
    if (k == 0 || k == 512) {
      EXPECT_EQ(total, 0.0) << k;
    } else if (mel >= bank.CentreMel(0) && mel <= bank.CentreMel(25)) {
      EXPECT_NEAR(total, 1.0, 1e-12) << k;
    } else {
      EXPECT_GT(total, 0.0) << k;
      EXPECT_LT(total, 1.0) << k;
    }
  }
  // The 26 centres divide the mel range up to 11025 Hz into 27 equal steps, so the last centre
  // lies at step 26.
  EXPECT_NEAR(bank.CentreMel(25), MelScale(11025.0) * 26.0 / 27.0, 1e-9);
}

TEST(MfccProperties, PureToneLightsTheNearestChannel) {
  MfccFrontEnd frontEnd;
  const MelFilterBank& bank = frontEnd.GetFilterBank();
  std::vector<double> logBank(26);
  // A tone at each channel's centre, and one a quarter of the way towards
  // the next centre: the strongest channel is the nearest one.
  for (int m = 0; m < 26; ++m) {
    for (double towardsNext : {0.0, 0.25}) {
      const double mel = bank.CentreMel(m) + towardsNext * (MelScale(11025.0) / 27.0);
      const double hz = InverseMelScale(mel);
      // Exactly one frame of 551 samples, which is all ComputeLogFilterBank is given to read.
      const std::vector<int16_t> x = testsound::Samples({.hz = hz, .amplitude = 8000}, 551);
      frontEnd.ComputeLogFilterBank(x.data(), logBank.data());
      const int strongest =
          static_cast<int>(std::max_element(logBank.begin(), logBank.end()) - logBank.begin());
      EXPECT_EQ(strongest, m) << hz << " Hz";
    }
  }
}

TEST(MfccProperties, FrameCounts) {
  MfccFrontEnd frontEnd;
  const CWaveFrameDef grid;
  const struct {
    long samples;
    int frames;
  } cases[] = {{0, 0}, {550, 0}, {551, 1}, {770, 1}, {771, 2}, {22050, 98}};
  for (const auto& c : cases) {
    // 771 is 551 + 220, the first length with room for a second frame. For 22050 samples, frame 98
    // ends at 97 * 220 + 551 = 21891, and one more would need 22111.
    EXPECT_EQ(frontEnd.NumFrames(c.samples), c.frames) << c.samples;
    EXPECT_EQ(grid.GetNumOfFrames(c.samples), c.frames) << c.samples;
  }
  EXPECT_EQ(grid.GetFrameOfSample(219), 0);
  EXPECT_EQ(grid.GetFrameOfSample(220), 1);
}

TEST(MfccProperties, EnergyPeaksAtOneAndCepstraHaveZeroMean) {
  const std::vector<int16_t> x = Sweep(22050);
  CSignalProcessing sp;
  std::vector<float> f(98 * 39);
  ASSERT_EQ(sp.ComputeFeatures(static_cast<long>(x.size()), x.data(), 98, f.data()), 0);
  float maxE = -1e9f;
  for (int t = 0; t < 98; ++t) {
    EXPECT_LE(f[t * 39 + 12], 1.0f);
    maxE = std::max(maxE, f[t * 39 + 12]);
  }
  // The loudest frame is normalised against itself, so the maximum is exactly 1 and needs no
  // tolerance.
  EXPECT_EQ(maxE, 1.0f);
  for (int j = 0; j < 12; ++j) {
    double sum = 0.0, spread = 0.0;
    for (int t = 0; t < 98; ++t) {
      sum += f[t * 39 + j];
      spread += std::abs(f[t * 39 + j]);
    }
    // The remainder after subtracting the mean in single precision grows with the size of the
    // values, so the tolerance grows with their mean magnitude.
    EXPECT_NEAR(sum / 98, 0.0, 1e-5 * (1.0 + spread / 98)) << "c" << j + 1;
  }
}

TEST(MfccProperties, SamplesAfterTheLastWholeFrameAreNotRead) {
  // 771 samples make 2 frames; a longer buffer with other data after sample
  // 770 gives the same features. Under the address sanitizer the exact-size
  // buffer also shows the last frame stays inside it.
  std::vector<int16_t> exact = Sweep(771);
  std::vector<int16_t> longer = exact;
  // A third frame would need 991 samples, so 990 is the longest buffer that still makes two.
  longer.resize(990, 30000);
  CSignalProcessing sp;
  std::vector<float> a(2 * 39), b(2 * 39);
  ASSERT_EQ(sp.ComputeFeatures(771, exact.data(), 2, a.data()), 0);
  ASSERT_EQ(sp.ComputeFeatures(990, longer.data(), 2, b.data()), 0);
  EXPECT_EQ(a, b);
}

TEST(MfccProperties, RecordingsShorterThanOneFrameFail) {
  CSignalProcessing sp;
  std::vector<int16_t> x(550, 100);
  // The value 7 marks the buffers, so the comparisons below show that a refused call wrote
  // nothing.
  std::vector<float> f(39, 7.0f);
  EXPECT_FALSE(sp.Configure(550, CWaveFrameDef(), FeatureOptions()));
  EXPECT_FALSE(sp.ConvertFrame(x.data(), f.data()));
  EXPECT_EQ(sp.ComputeFeatures(550, x.data(), 1, f.data()), -1);
  EXPECT_EQ(sp.ComputeFeatures(0, x.data(), 1, f.data()), -1);
  // More frames asked for than the samples hold.
  x.resize(771);
  std::vector<float> g(3 * 39, 7.0f);
  EXPECT_EQ(sp.ComputeFeatures(771, x.data(), 3, g.data()), -1);
  EXPECT_EQ(f, std::vector<float>(39, 7.0f));
  EXPECT_EQ(g, std::vector<float>(3 * 39, 7.0f));
  MfccFrontEnd frontEnd;
  EXPECT_EQ(frontEnd.Compute(x.data(), 550, f.data()), -1);
}

TEST(MfccProperties, StepwiseSequenceMatchesComputeFeatures) {
  // The aligner runs the steps itself for its own frame count.
  const std::vector<int16_t> x = Sweep(5000);
  CSignalProcessing sp;
  ASSERT_TRUE(sp.Configure(5000, CWaveFrameDef(), FeatureOptions()));
  const int n = sp.GetNumOfFrames();
  ASSERT_EQ(n, 21);
  ASSERT_EQ(sp.GetVectorSize(), 39);
  std::vector<float> stepwise(n * 39), whole(n * 39);
  // Frame i starts at sample 220 * i. All frames must be converted before the energy is
  // normalised, because that step needs the maximum over the recording.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(sp.ConvertFrame(&x[220 * i], &stepwise[i * 39]));
  sp.NormaliseEnergy(stepwise.data(), n);
  sp.AddQualifiers(stepwise.data());
  // The same object is used for the second computation, so its stepwise run is ended first.
  sp.Reset();
  ASSERT_EQ(sp.ComputeFeatures(5000, x.data(), n, whole.data()), 0);
  EXPECT_EQ(stepwise, whole);
}

struct Golden {
  std::vector<int16_t> samples;
  int frames = 0, dim = 0;
  std::vector<double> features;
};

// The file holds a comment line, a word and the sample count, the samples, a word with the frame
// count and vector size, and then the features.
Golden ReadGolden(const std::string& path) {
  Golden g;
  std::ifstream in(path);
  std::string line, word;
  std::getline(in, line);  // comment
  long n = 0;
  in >> word >> n;
  g.samples.resize(n);
  for (auto& s : g.samples) {
    long v;
    in >> v;
    s = static_cast<int16_t>(v);
  }
  in >> word >> g.frames >> g.dim;
  g.features.resize(static_cast<size_t>(g.frames) * g.dim);
  for (auto& v : g.features) in >> v;
  // A missing, short or malformed file leaves the stream failed. Zero frames then make the
  // caller's first assertion stop the test before any value is used.
  if (!in) g.frames = 0;
  return g;
}

TEST(MfccGolden, MatchesTheReferenceComputation) {
  // The reference file comes from tests/engine/make_mfcc_golden.py, an
  // independent numpy implementation of the same definitions.
  const Golden g = ReadGolden(PEMU_SOURCE_DIR "/tests/engine/data/MfccGolden.txt");
  ASSERT_EQ(g.frames, 13);
  ASSERT_EQ(g.dim, 39);
  CSignalProcessing sp;
  std::vector<float> f(g.frames * 39);
  ASSERT_EQ(
      sp.ComputeFeatures(static_cast<long>(g.samples.size()), g.samples.data(), g.frames, f.data()),
      0);
  double worst = 0.0;
  for (int t = 0; t < g.frames; ++t) {
    for (int j = 0; j < 39; ++j) {
      const double ref = g.features[t * 39 + j];
      const double diff = std::abs(f[t * 39 + j] - ref);
      worst = std::max(worst, diff);
      // The tolerance is absolute near zero and relative for large values: a reference of 99
      // allows a difference of 0.01.
      EXPECT_NEAR(f[t * 39 + j], ref, 1e-4 * (1.0 + std::abs(ref)))
          << "frame " << t << " value " << j;
    }
  }
  // The largest difference goes into the test report, so a slow drift can be seen while the test
  // still passes.
  RecordProperty("largest_difference", std::to_string(worst));
}

}  // namespace
