/*
 * Runs the autocorrelation pitch tracker on synthetic recordings of known pitch and compares the
 * resulting track frame by frame. Track() does the full analysis of a recording, whereas
 * MadeTrack() and a few hand-filled tracks feed EstimateVoicedRange and FindBestPath directly, so
 * that those steps are tested apart from the signal processing. Frames and candidates are counted
 * from 1. The path search leaves its choice in candidate 1, and a chosen frequency of 0 means
 * unvoiced. The last test repeats analyses on several threads and demands identical results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/pitch/PraAutoCorrPDA.h"
#include "tests/engine/SyntheticSignals.h"
#include "tests/support/TestSound.h"

namespace {

constexpr double kDx = 1.0 / synth::kRate;
constexpr testsound::Tone k200Hz{.hz = 200};
using testsound::Samples;
using testsound::SamplesIn;
using testsound::Silence;

// Uses a new analyser for each call, so no state passes from one recording to the next. The
// defaults, 75 to 450 Hz, are what the frame counts and WindowWithin rely on.
std::unique_ptr<CPraPitch> Track(const std::vector<short>& s, double floor = 75.0,
                                 double ceiling = 450.0) {
  return CPraAutoCorrPDA().TrackPitch(s.data(), static_cast<int>(s.size()), kDx, 0.0, floor,
                                      ceiling);
}

// Whether the whole analysis window of frame k (two periods of 75 Hz) lies
// within [from, to) seconds.
bool WindowWithin(const CPraPitch& track, int k, double from, double to) {
  // The half window is one period of 75 Hz, so this holds only for tracks made with the default
  // floor.
  const double t = track.GetFrameTime(k), half = 1.0 / 75.0;
  return t - half >= from && t + half <= to;
}

TEST(PraAutoCorrPDA, OneSecondGives147FramesCentredInTheRecording) {
  const auto track = Track(Samples(k200Hz, SamplesIn(1.0)));
  ASSERT_TRUE(track);
  // The window takes 2/75 s, which leaves (1 - 2/75) * 150 = 146 steps of 1/150 s, hence 147
  // frames.
  EXPECT_EQ(track->frameCount, 147);
  // One entry more than there are frames, because index 0 is not a frame.
  EXPECT_EQ(track->frames.size(), 148u);
  EXPECT_DOUBLE_EQ(track->timeStep, 1.0 / 150);
  EXPECT_DOUBLE_EQ(track->endTime, 1.0);
  // The samples run from time 0 to 1 - kDx. Frames centred on them are symmetric about the middle,
  // so the first and last times add up to 1 - kDx.
  EXPECT_NEAR(track->GetFrameTime(1) + track->GetFrameTime(147), 1.0 - kDx, 1e-12);
  EXPECT_EQ(track->floor, 75.0);
  EXPECT_EQ(track->ceiling, 450.0);
  EXPECT_EQ(track->maxCandidates, 15);
}

// The tolerance is in Hz. It is wider for 100 and 120 Hz, of which the 2/75 s window holds only
// about three periods.
struct ToneCase {
  double hz;
  double tolerance;
};

TEST(PraAutoCorrPDA, PureTonesAreVoicedAtTheirFrequency) {
  const ToneCase cases[] = {{100, 0.5},  {120, 0.5},  {150, 0.05}, {200, 0.05},
                            {300, 0.05}, {400, 0.05}, {450, 0.05}};
  for (const ToneCase& c : cases) {
    // The ceiling leaves room above a 450 Hz tone.
    const auto track = Track(Samples({.hz = c.hz}, SamplesIn(1.0)), 75.0, 600.0);
    ASSERT_TRUE(track);
    ASSERT_EQ(track->frameCount, 147);
    for (int k = 1; k <= track->frameCount; ++k) {
      // Candidate 1 is the one the path search settled on, whatever its rank was before.
      const CPraPitchCandidate& chosen = track->frames[k].candidates[1];
      ASSERT_NEAR(chosen.frequency, c.hz, c.tolerance) << c.hz << " Hz, frame " << k;
      ASSERT_GE(chosen.strength, 0.95) << c.hz << " Hz, frame " << k;
      // A normalized autocorrelation peak cannot exceed 1, so interpolation between lags must not
      // push the strength above it.
      ASSERT_LE(chosen.strength, 1.0);
    }
  }
}

TEST(PraAutoCorrPDA, HarmonicComplexAndMissingFundamental) {
  const auto f0 = [](double) { return 140.0; };
  const std::vector<synth::Partial> complex = {{1, 6000}, {2, 4000}, {3, 3000},
                                               {4, 2000}, {5, 1500}, {6, 1000}};
  // Harmonics 2 to 5 of 140 Hz start at 280 Hz but still repeat every 1/140 s, and it is this
  // common period that must be reported.
  const std::vector<synth::Partial> noFundamental = {{2, 5000}, {3, 4000}, {4, 3000}, {5, 2000}};
  for (const auto& partials : {complex, noFundamental}) {
    const auto track = Track(synth::Harmonic(1.0, f0, partials));
    ASSERT_TRUE(track);
    for (int k = 1; k <= track->frameCount; ++k) {
      ASSERT_NEAR(track->GetChosenFrequency(k), 140.0, 0.5) << "frame " << k;
    }
  }
}

TEST(PraAutoCorrPDA, GlideIsFollowedWithoutOctaveJumps) {
  // Rises from 120 to 240 Hz, a full octave in one second. The 2% tolerance below rejects any
  // halving or doubling.
  const auto f0 = [](double t) { return 120.0 + 120.0 * t; };
  const auto track = Track(synth::Harmonic(1.0, f0, {{1, 8000}, {2, 3000}}));
  ASSERT_TRUE(track);
  for (int k = 1; k <= track->frameCount; ++k) {
    const double expected = f0(track->GetFrameTime(k));
    ASSERT_NEAR(track->GetChosenFrequency(k), expected, 0.02 * expected) << "frame " << k;
  }
}

TEST(PraAutoCorrPDA, WhiteNoiseIsUnvoiced) {
  // Fixed seeds keep the noise, and so the outcome, the same on each run.
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto track = Track(synth::WhiteNoise(1.0, 8000.0, seed));
    ASSERT_TRUE(track);
    for (int k = 1; k <= track->frameCount; ++k) {
      ASSERT_EQ(track->GetChosenFrequency(k), 0.0) << "seed " << seed << ", frame " << k;
    }
  }
}

TEST(PraAutoCorrPDA, SilenceBetweenTonesIsUnvoiced) {
  const auto track = Track(
      synth::Concat({Samples(k200Hz, SamplesIn(0.35)), Silence(SamplesIn(0.3)),
                     Samples(k200Hz, SamplesIn(0.35))}));
  ASSERT_TRUE(track);
  int silent = 0, voiced = 0;
  for (int k = 1; k <= track->frameCount; ++k) {
    // Frames whose window straddles a boundary mix tone and silence; they match neither branch and
    // are not checked.
    if (WindowWithin(*track, k, 0.35, 0.65)) {
      ++silent;
      EXPECT_EQ(track->GetChosenFrequency(k), 0.0) << "frame " << k;
      EXPECT_EQ(track->frames[k].intensity, 0.0) << "frame " << k;
    } else if (WindowWithin(*track, k, 0.0, 0.35) || WindowWithin(*track, k, 0.65, 1.0)) {
      ++voiced;
      EXPECT_NEAR(track->GetChosenFrequency(k), 200.0, 0.05) << "frame " << k;
      EXPECT_GT(track->frames[k].intensity, 0.9) << "frame " << k;
    }
  }
  // The counts guard against loops that checked nothing. The gap fits about (0.3 - 2/75) * 150 =
  // 41 whole windows, and the two tones about 48 each.
  EXPECT_GT(silent, 30);
  EXPECT_GT(voiced, 80);
}

TEST(PraAutoCorrPDA, ConstantRecordingGivesAnUnvoicedTrack) {
  // A constant offset of 1200 carries no oscillation, so it must give the same track as digital
  // silence.
  for (short level : {0, 1200}) {
    const auto track = Track(std::vector<short>(22050, level));
    ASSERT_TRUE(track);
    ASSERT_EQ(track->frameCount, 147);
    for (int k = 1; k <= track->frameCount; ++k) {
      // The single candidate left is the unvoiced one.
      EXPECT_EQ(track->frames[k].candidateCount, 1);
      EXPECT_EQ(track->GetChosenFrequency(k), 0.0);
      EXPECT_EQ(track->frames[k].intensity, 0.0);
    }
  }
}

TEST(PraAutoCorrPDA, TooShortARecordingGivesNoTrack) {
  pemu::DiagCapture capture;
  // Two periods must fit into the recording: 500 samples at 22050 per second allow no floor below
  // 2 * 22050 / 500 = 88.2 Hz, and the default is 75.
  EXPECT_FALSE(Track(Samples(k200Hz, SamplesIn(500.0 / synth::kRate))));
  EXPECT_EQ(capture.error(),
            "For this Sound, the parameter 'minimum pitch'\nmay not be less than 88.2 Hz.\n");
  // Cleared so that the next check sees only the message for the empty recording.
  capture.Clear();
  EXPECT_FALSE(Track({}));
  EXPECT_NE(capture.error().find("may not be less than"), std::string::npos);
}

TEST(PraAutoCorrPDA, TooShortAWindowGivesNoTrack) {
  pemu::DiagCapture capture;
  // A floor of 8000 Hz makes the window 2/8000 s, about 5.5 samples, which is too few to analyse.
  EXPECT_FALSE(Track(Samples(k200Hz, SamplesIn(1.0)), 8000.0, 9000.0));
  EXPECT_EQ(capture.error(), "Analysis window too short.\n");
}

TEST(PraAutoCorrPDA, InvalidParametersGiveNoTrack) {
  pemu::DiagCapture capture;
  const std::vector<short> s = Samples(k200Hz, SamplesIn(1.0));
  CPraAutoCorrPDA pda;
  // Each call spoils one argument: no samples, a zero sample period, a zero floor, then a negative
  // floor.
  EXPECT_FALSE(pda.TrackPitch(nullptr, 100, kDx, 0.0, 75.0, 450.0));
  EXPECT_FALSE(pda.TrackPitch(s.data(), static_cast<int>(s.size()), 0.0, 0.0, 75.0, 450.0));
  EXPECT_FALSE(pda.TrackPitch(s.data(), static_cast<int>(s.size()), kDx, 0.0, 0.0, 450.0));
  EXPECT_FALSE(pda.TrackPitch(s.data(), static_cast<int>(s.size()), kDx, 0.0, -75.0, 450.0));
  EXPECT_FALSE(capture.error().empty());
}

// A track of the given chosen frequencies (0: unvoiced), floor 50, ceiling 500.
CPraPitch MadeTrack(const std::vector<double>& pitches) {
  CPraPitch track(1.0, static_cast<int>(pitches.size()), 0.01, 0.005, 50.0, 500.0, 2);
  for (size_t k = 1; k <= pitches.size(); ++k) {
    // A skipped frame keeps the candidate it was constructed with, which counts as unvoiced.
    if (pitches[k - 1] <= 0.0) continue;
    track.frames[k].SetCandidateCount(2);
    // Frames count from 1 and pitches from 0, hence k - 1.
    track.frames[k].candidates[1] = CPraPitchCandidate(pitches[k - 1], 0.9);
  }
  return track;
}

TEST(PraAutoCorrPDA, VoicedRangeOfASteadyToneHasNoGap) {
  const auto track = Track(Samples(k200Hz, SamplesIn(1.0)));
  ASSERT_TRUE(track);
  double low = 0.0, high = 0.0;
  int voiced = 0;
  // The result tells whether outliers were cut off. A steady tone has none, so it is false
  // although the range is filled in.
  EXPECT_FALSE(CPraAutoCorrPDA().EstimateVoicedRange(*track, low, high, voiced));
  EXPECT_EQ(voiced, 147);
  EXPECT_NEAR(low, 200.0, 0.05);
  EXPECT_NEAR(high, 200.0, 0.05);
}

TEST(PraAutoCorrPDA, VoicedRangeCutsOctaveErrorsAndLowOutliers) {
  // 17 frames near 120 Hz and 3 octave errors near 240 Hz in the top quarter.
  std::vector<double> pitches;
  for (int i = 0; i < 17; ++i) pitches.push_back(112.0 + i);
  pitches.insert(pitches.end(), {238.0, 240.0, 242.0});
  pitches.insert(pitches.end(), {0.0, 0.0, 30.0, 600.0});  // unvoiced or outside floor..ceiling
  double low = 0.0, high = 0.0;
  int voiced = 0;
  CPraAutoCorrPDA pda;
  EXPECT_TRUE(pda.EstimateVoicedRange(MadeTrack(pitches), low, high, voiced));
  // 17 + 3 frames count as voiced. The octave errors are included in that count and are left out
  // of the range only, which ends at 112 + 16 = 128.
  EXPECT_EQ(voiced, 20);
  EXPECT_EQ(low, 112.0);
  EXPECT_EQ(high, 128.0);

  // A low outlier below the lower quartile is cut off alone.
  pitches = {55.0};
  for (int i = 0; i < 11; ++i) pitches.push_back(150.0 + i);
  EXPECT_TRUE(pda.EstimateVoicedRange(MadeTrack(pitches), low, high, voiced));
  EXPECT_EQ(voiced, 12);
  EXPECT_EQ(low, 150.0);
  EXPECT_EQ(high, 160.0);
}

TEST(PraAutoCorrPDA, VoicedRangeOfAnUnvoicedTrackSaysSo) {
  // Starting from -1 shows that the outputs are set to 0 even when no voiced frame exists.
  double low = -1.0, high = -1.0;
  int voiced = -1;
  CPraAutoCorrPDA pda;
  EXPECT_FALSE(pda.EstimateVoicedRange(MadeTrack({0.0, 0.0, 0.0}), low, high, voiced));
  EXPECT_EQ(voiced, 0);
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 0.0);
  EXPECT_FALSE(pda.EstimateVoicedRange(MadeTrack({}), low, high, voiced));
  EXPECT_EQ(voiced, 0);
  // One voiced frame is its own range.
  EXPECT_FALSE(pda.EstimateVoicedRange(MadeTrack({0.0, 210.0}), low, high, voiced));
  EXPECT_EQ(voiced, 1);
  EXPECT_EQ(low, 210.0);
  EXPECT_EQ(high, 210.0);
}

// A candidate whose every path scores NaN never gets a predecessor; the
// back-trace must still stay among the frame's own candidates.
TEST(PraAutoCorrPDA, PathThroughANaNScoreStaysOnRealCandidates) {
  CPraPitch track(1.0, 2, 0.01, 0.005, 75.0, 450.0, 2);
  track.frames[1].SetCandidateCount(2);
  track.frames[1].candidates[1] = CPraPitchCandidate(150.0, 0.8);
  track.frames[1].candidates[2] = CPraPitchCandidate(200.0, 0.9);
  // Frame 2 keeps its single candidate. Comparisons with NaN are false, so no path into it ever
  // counts as better than another.
  track.frames[2].candidates[1] = CPraPitchCandidate(200.0, std::nan(""));
  CPraAutoCorrPDA().FindBestPath(track, 0.03, 0.45, 0.01, 0.35, 0.14, 450.0);
  const double chosen = track.frames[1].candidates[1].frequency;
  // Either candidate of frame 1 is acceptable, since no score decides between them; any other
  // value would have been read from outside the two.
  EXPECT_TRUE(chosen == 150.0 || chosen == 200.0) << chosen;
  EXPECT_EQ(track.frames[2].candidates[1].frequency, 200.0);
}

TEST(PraAutoCorrPDA, PathPrefersAContinuousTrackOverAStrongerOctaveJump) {
  // Frame 2 has a slightly stronger octave-up candidate; the jump costs more.
  CPraPitch track(1.0, 3, 0.01, 0.005, 75.0, 450.0, 3);
  for (int k = 1; k <= 3; ++k) {
    track.frames[k].SetCandidateCount(3);
    track.frames[k].intensity = 1.0;
    // Slot 1 keeps its initial unvoiced candidate, so the expected 120 Hz has to be chosen from
    // slot 2 in each frame.
    track.frames[k].candidates[2] = CPraPitchCandidate(120.0, 0.9);
    // Taking 240 Hz in frame 2 would gain 0.05 in strength but need one octave jump up and another
    // back down.
    track.frames[k].candidates[3] = CPraPitchCandidate(240.0, k == 2 ? 0.95 : 0.5);
  }
  CPraAutoCorrPDA().FindBestPath(track, 0.03, 0.45, 0.01, 0.35, 0.14, 450.0);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(track.GetChosenFrequency(k), 120.0) << k;
}

// Every analysis owns its arrays and FFT table, and plans are made under the
// planner lock: threads tracking at once get exactly what one thread gets.
TEST(PraAutoCorrPDAConcurrency, FourThreadsMatchOneThread) {
  const std::vector<std::vector<short>> signals = {
      Samples(k200Hz, SamplesIn(1.0)),
      synth::Harmonic(1.0, [](double t) { return 120.0 + 120.0 * t; }, {{1, 8000}, {2, 3000}}),
      synth::WhiteNoise(1.0, 8000.0, 5),
      synth::Harmonic(
          1.0, [](double) { return 140.0; }, {{2, 5000}, {3, 4000}}, 500.0, 9),
  };
  std::vector<std::unique_ptr<CPraPitch>> reference;
  // The reference is finished before any thread starts, so it cannot be affected by concurrent
  // work.
  for (const auto& s : signals) reference.push_back(Track(s));

  // Sized in advance: each thread assigns its own element and the vector never reallocates, so no
  // lock is needed.
  std::vector<std::unique_ptr<CPraPitch>> results(signals.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < signals.size(); ++i) {
    // i is copied because the loop goes on changing it. The vectors are captured by reference and
    // outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      // The second round lengthens the overlap between threads and replaces the first result.
      for (int round = 0; round < 2; ++round) results[i] = Track(signals[i]);
    });
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < signals.size(); ++i) {
    ASSERT_TRUE(reference[i] && results[i]);
    const CPraPitch& a = *reference[i];
    const CPraPitch& b = *results[i];
    ASSERT_EQ(a.frameCount, b.frameCount);
    for (int k = 1; k <= a.frameCount; ++k) {
      const CPraPitchFrame& fa = a.frames[k];
      const CPraPitchFrame& fb = b.frames[k];
      ASSERT_EQ(fa.candidateCount, fb.candidateCount) << i << " " << k;
      ASSERT_EQ(fa.intensity, fb.intensity) << i << " " << k;
      for (int c = 1; c <= fa.candidateCount; ++c) {
        // Exact equality is intended: the same input through the same arithmetic must give the
        // same values, and a tolerance could hide shared state.
        ASSERT_EQ(fa.candidates[c].frequency, fb.candidates[c].frequency) << i << " " << k;
        ASSERT_EQ(fa.candidates[c].strength, fb.candidates[c].strength) << i << " " << k;
      }
    }
  }
}

}  // namespace
