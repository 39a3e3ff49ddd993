// The prosody measures on hand-made frame tables and signals.
#include <gtest/gtest.h>

#include <vector>

#include "engine/analysis/Prosody.h"
#include "engine/pitch/PraPitch.h"
#include "tests/engine/SyntheticSignals.h"
#include "tests/support/TestSound.h"

namespace {

using namespace prosody;

constexpr int V = 150;  // a voiced frame's pitch

// ---- Syllable voicing -------------------------------------------------------------

struct VoicingCase {
  const char* name;
  LanguageType language;
  std::vector<int> pitch;
  int segments, gapTotal, voicedFrames;
};

TEST(Prosody, SyllableSegmentsAndGapsFollowTheLanguagesRunAndGap) {
  const VoicingCase cases[] = {
      // 3 voiced, 2 unvoiced, 3 voiced: a second segment needs a gap of 2 and
      // 3 voiced frames in Mandarin, 4 and 4 in English.
      {"3-2-3", Mandarin, {V, V, V, 0, 0, V, V, V}, 2, 2, 6},
      {"3-2-3", Japanese, {V, V, V, 0, 0, V, V, V}, 2, 2, 6},
      {"3-2-3", English, {V, V, V, 0, 0, V, V, V}, 1, 2, 6},
      {"3-4-4", English, {V, V, V, 0, 0, 0, 0, V, V, V, V}, 2, 4, 7},
      {"3-4-3", English, {V, V, V, 0, 0, 0, 0, V, V, V}, 1, 4, 6},
      {"3-3-4", English, {V, V, V, 0, 0, 0, V, V, V, V}, 1, 3, 7},
      {"leading zeros skipped", Mandarin, {0, 0, V, V}, 1, 0, 2},
      {"one voiced frame", Mandarin, {0, V, 0}, 0, 0, 1},
      {"restart needs one more", Mandarin, {V, 0, V, V}, 0, 0, 3},
      {"restart counted", Mandarin, {V, 0, V, V, V}, 1, 0, 4},
      {"gap grows only after a segment", Mandarin, {V, 0, 0, 0, V, V, V}, 1, 2, 4},
      {"unvoiced", English, {0, 0, 0}, 0, 0, 0},
      {"empty", English, {}, 0, 0, 0},
  };
  for (const VoicingCase& c : cases) {
    const SyllableVoicing v = AnalyzePitchSegAndGap(c.pitch, GetPitchSegmentRule(c.language));
    EXPECT_EQ(v.segments, c.segments) << c.name << " " << c.language;
    EXPECT_EQ(v.gapTotal, c.gapTotal) << c.name << " " << c.language;
    EXPECT_EQ(v.voicedFrames, c.voicedFrames) << c.name << " " << c.language;
  }
}

TEST(Prosody, SyllablePitchIsTheHighestAndItsEndsTheVoicedOnes) {
  const std::vector<int> pitch = {0, 0, 180, 0, 190};
  EXPECT_EQ(MaxPitch(pitch), 190);
  EXPECT_EQ(FirstVoicedPitch(pitch), 180);
  EXPECT_EQ(LastVoicedPitch(pitch), 190);
  const std::vector<int> unvoiced = {0, 0, 0};
  EXPECT_EQ(FirstVoicedPitch(unvoiced), 0);
  EXPECT_EQ(LastVoicedPitch(unvoiced), 0);
  EXPECT_EQ(LastVoicedPitch({}), 0);
}

// ---- Loudness convexity -----------------------------------------------------------

// Energies from 100 by the given steps.
std::vector<double> Steps(const std::vector<std::pair<int, double>>& runs) {
  std::vector<double> e = {100.0};
  for (const auto& [count, step] : runs) {
    for (int i = 0; i < count; ++i) e.push_back(e.back() + step);
  }
  return e;
}

TEST(Prosody, ConvexityNeedsSixRisesThenSixFallsThenSixRises) {
  struct Case {
    const char* name;
    std::vector<double> energy;
    double convexity;
  };
  const Case cases[] = {
      // The slope goes 1 -> -2 -> 3: its positive change is 5.
      {"rise fall rise", Steps({{6, 1}, {6, -2}, {6, 3}}), 5.0},
      {"rise fall", Steps({{6, 1}, {6, -2}}), 0.0},
      {"five rises first", Steps({{5, 1}, {6, -2}, {6, 3}}), 0.0},
      {"last rise broken by a flat step", Steps({{6, 1}, {6, -2}, {3, 3}, {1, 0}, {3, 3}}), 0.0},
      {"long runs", Steps({{8, 1}, {7, -1}, {9, 2}}), 3.0},
      {"one frame", {100.0}, 0.0},
      {"none", {}, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(FindIntensityConvex(c.energy), c.convexity) << c.name;
}

// ---- Utterance voicing --------------------------------------------------------------

TEST(Prosody, UtteranceSegmentsAreVoicedLoudStretchesOfTwoFrames) {
  // 'g' good (voiced, louder than twice the noise), 'q' voiced but quiet,
  // 'u' loud but unvoiced.
  struct Case {
    const char* frames;
    int segments;
  };
  const Case cases[] = {{"gg", 1},     {"g", 0},        {"gqg", 0},      {"ggqgg", 1},
                        {"ggqqgg", 2}, {"ggugg", 1},    {"gguugg", 2},   {"", 0},
                        {"qqqq", 0},   {"gggggggg", 1}, {"gg-gg-gg", 1}, {"gg--g--gg", 2}};
  const double noise = 100.0;
  for (const Case& c : cases) {
    std::vector<int> pitch;
    std::vector<double> energy;
    for (const char* f = c.frames; *f; ++f) {
      pitch.push_back(*f == 'g' || *f == 'q' ? V : 0);
      energy.push_back(*f == 'g' || *f == 'u' ? 201.0 : *f == 'q' ? 200.0 : 0.0);
    }
    EXPECT_EQ(CountUttPitchSegments(pitch, energy, noise), c.segments) << c.frames;
  }
}

TEST(Prosody, SignalToNoiseRatioComparesPowerInsideAndOutsideThePhonemes) {
  std::vector<int16_t> samples(500, 10);
  for (int i = 100; i < 200; ++i) samples[i] = 1000;
  for (int i = 300; i < 400; ++i) samples[i] = -1000;
  const std::vector<std::pair<int, int>> phonemes = {{100, 200}, {300, 400}};
  EXPECT_DOUBLE_EQ(ComputeSignalNoiseRatio(samples, phonemes), 10000.0);
  // No sample outside the phonemes, or silence there: nothing to divide by.
  EXPECT_EQ(ComputeSignalNoiseRatio(samples, std::vector<std::pair<int, int>>{{0, 500}}), 0.0);
  std::vector<int16_t> quiet(500, 0);
  quiet[150] = 100;
  EXPECT_EQ(ComputeSignalNoiseRatio(quiet, phonemes), 0.0);
}

// ---- Display series -----------------------------------------------------------------

TEST(Prosody, EnvelopeScalesTheLoudestPointTo29490) {
  std::vector<int16_t> samples(2000, 7);
  for (int k = 0; k < 100; ++k) samples[500 + k] = static_cast<int16_t>(k % 2 ? -(k + 1) : k + 1);
  // An utterance of 100 samples: one sample per point.
  const auto y = ComputeWaveformEnvelope(samples, 500, 600);
  EXPECT_EQ(y[99], 29490);
  EXPECT_EQ(y[0], 294);  // 1 x 29490.3 / 100
  EXPECT_EQ(y[49], 14745);
  for (int k = 1; k < 100; ++k) ASSERT_GT(y[k], y[k - 1]) << k;

  // Points are integer means: 3 and -4 give 3.
  std::vector<int16_t> pairs(400, 0);
  pairs[0] = 3;
  pairs[1] = -4;
  pairs[198] = 100;
  const auto halves = ComputeWaveformEnvelope(pairs, 0, 200);
  EXPECT_EQ(halves[99], 29490);
  EXPECT_EQ(halves[0], static_cast<int>(3 * (29490.3f / 50)));
}

TEST(Prosody, EnvelopeOfSilenceIsZeroAndReadsNothingPastTheRecording) {
  EXPECT_EQ(ComputeWaveformEnvelope(std::vector<int16_t>(3000, 0), 100, 2900),
            (std::array<int, 100>{}));
  // Fifty samples before the end of the recording: the other points read
  // nothing and stay 0.
  std::vector<int16_t> tail(1000, 0);
  for (int i = 950; i < 1000; ++i) tail[i] = 500;
  const auto y = ComputeWaveformEnvelope(tail, 950, 1000);
  EXPECT_EQ(y[0], 29490);
  EXPECT_EQ(y[49], 29490);
  EXPECT_EQ(y[50], 0);
  EXPECT_EQ(y[99], 0);
}

TEST(Prosody, ContoursSpanZeroTo229) {
  // 128 frames, one per point.
  std::vector<int> pitch(140, 0);
  std::vector<double> energy(140, 0.0);
  for (int f = 0; f < 128; ++f) {
    pitch[f] = 100 + f;
    energy[f] = 1e6 * (128 - f);
  }
  const auto p = ComputePitchContour(pitch, 0, 128 * 220);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[127], 229);
  EXPECT_EQ(p[64], static_cast<int>(64 * 229.5 / 127));
  const auto e = ComputeIntensityContour(energy, 0, 128 * 220);
  EXPECT_EQ(e[0], 229);
  EXPECT_EQ(e[127], 0);

  // An utterance of 64 frames: every frame is taken twice.
  const auto half = ComputePitchContour(pitch, 10 * 220, 74 * 220);
  EXPECT_EQ(half[0], half[1]);
  EXPECT_EQ(half[0], 0);
  EXPECT_EQ(half[127], 229);
}

TEST(Prosody, FlatContoursAreZero) {
  std::vector<int> flat(200, 120);
  EXPECT_EQ(ComputePitchContour(flat, 0, 40000), (std::array<int, 128>{}));
  EXPECT_EQ(ComputePitchContour(std::vector<int>(200, 0), 0, 40000), (std::array<int, 128>{}));
  EXPECT_EQ(ComputeIntensityContour(std::vector<double>(200, 5.0), 0, 40000),
            (std::array<int, 128>{}));
  EXPECT_EQ(ComputeIntensityContour(std::vector<double>(200, 0.0), 0, 40000),
            (std::array<int, 128>{}));
  // A spread of 1 Hz is enough for a contour.
  std::vector<int> pitch(200, 0);
  pitch[50] = 1;
  const auto p = ComputePitchContour(pitch, 0, 128 * 220);
  EXPECT_EQ(p[50], 229);
}

// ---- Frame pitch ---------------------------------------------------------------------

// A track of six frames 5 ms apart from 2.5 ms, with the given chosen
// frequencies (0: a frame with the unvoiced candidate only).
CPraPitch SixFrameTrack(const std::vector<double>& chosen) {
  CPraPitch track(0.03, 6, 0.005, 0.0025, 75.0, 450.0, 15);
  for (int k = 1; k <= 6; ++k) {
    if (chosen[k - 1] == 0.0) continue;
    track.frames[k].SetCandidateCount(2);
    track.frames[k].candidates[1] = CPraPitchCandidate(chosen[k - 1], 0.9);
  }
  return track;
}

TEST(Prosody, FramePitchAveragesTheVoicedTrackFramesEachFrameSpans) {
  // Analysis frame 0 spans track frames 1-2, frame 1 frames 2-4, frame 2
  // frames 4-6, frame 3 frame 6; later frames start past the track.
  const CPraPitch track = SixFrameTrack({100, 110, 0, 500, 121, 130});
  EXPECT_EQ(FramePitchFromTrack(track, 6), (std::vector<int>{105, 110, 125, 130, 0, 0}));

  CPraPitch narrowed = track;
  narrowed.floor = 115.0;  // 100 and 110 now count as unvoiced
  EXPECT_EQ(FramePitchFromTrack(narrowed, 4), (std::vector<int>{0, 0, 125, 130}));
}

TEST(Prosody, FramePitchOfATwoHundredHertzTone) {
  const std::vector<short> tone = testsound::Samples({.hz = 200}, testsound::SamplesIn(1.0));
  const int frames = (22050 - 551) / 220 + 1;
  const std::vector<int> pitch = ComputeFramePitch(tone, frames);
  ASSERT_EQ(pitch.size(), static_cast<size_t>(frames));
  for (int f = 3; f < frames - 3; ++f) ASSERT_NEAR(pitch[f], 200, 1) << f;
}

TEST(Prosody, FramePitchDropsOutliersAboveTheVoicedBody) {
  // 0.8 s at 150 Hz, then 0.2 s at 400 Hz: the tracker's voiced body ends at
  // 150 Hz, so the recording is tracked again within 120..180 Hz, where the
  // 400 Hz stretch can only show a subharmonic, and nothing above 160 Hz
  // counts as voiced.
  const std::vector<short> s = synth::Harmonic(
      1.0, [](double t) { return t < 0.8 ? 150.0 : 400.0; }, {{1, 8000.0}, {2, 3000.0}});
  const int frames = (22050 - 551) / 220 + 1;
  const std::vector<int> pitch = ComputeFramePitch(s, frames);
  for (int f = 5; f < 75; ++f) ASSERT_NEAR(pitch[f], 150, 1) << f;
  for (int f = 82; f < frames; ++f) ASSERT_LE(pitch[f], 160) << f;
}

TEST(Prosody, NoFramePitchForNoiseOrTooShortARecording) {
  const std::vector<short> noise = synth::WhiteNoise(1.0, 3000.0, 7);
  EXPECT_EQ(ComputeFramePitch(noise, 97), std::vector<int>(97, 0));
  const std::vector<short> shortTone = testsound::Samples({.hz = 200}, testsound::SamplesIn(659.0 / 22050));
  ASSERT_EQ(shortTone.size(), 659u);
  EXPECT_EQ(ComputeFramePitch(shortTone, 1), std::vector<int>(1, 0));
}

}  // namespace
