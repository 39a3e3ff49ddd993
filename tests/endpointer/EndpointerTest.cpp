// The detector's object: conversions of its parameters, levels and
// thresholds, the window measurement, names, and copying.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "endpointer/endpointer.h"
#include "tests/endpointer/EndpointerFixture.h"

namespace {

using eptest::Args;
using eptest::Make;
using eptest::kWindow;
using testsound::Samples;
using testsound::Silence;
using testsound::Square;

// Levels with a ratio of 100: begthresh 3169, endthresh 2080, mnbe 49500.
constexpr double kSignal = 10000.0, kNoise = 100.0;
const std::vector<short> kQuiet = Silence(kWindow);
// Voiced at both thresholds; its 3900 of accumulated energy per window keeps
// mnbe out of reach for 12 windows, so counts rather than energy decide.
const std::vector<short> kModerate = Samples(Square(4000), kWindow);

// Windows fed until done() holds, that one included; -1 when it never does.
int CountUntil(endpointer& ep, const std::vector<short>& w,
               const std::function<bool(EPTAG)>& done) {
  // The bound turns a transition that never comes into a result instead of a hang. The probes
  // subtract 1 from it, giving -2, which matches no expected count.
  for (int n = 1; n <= 1000; ++n) {
    if (done(ep.getendpoint(w.data()))) return n;
  }
  return -1;
}

// The frame counts without an accessor are read off the machine: each probe
// counts windows up to the transition that the count governs.
using Probe = int (*)(endpointer&);

// START comes on the window after the onset count is full, hence the - 1: with 50 ms the sixth
// voiced window enters START and the probe gives 5.
int OnsetFrames(endpointer& ep) {
  // The first window after a reset is taken as silence however loud, so a voiced one here would be
  // lost from the count.
  ep.getendpoint(kQuiet.data());
  return CountUntil(ep, kModerate, [&](EPTAG) { return ep.getepstate() == "START"; }) - 1;
}

// START must be entered before speech can be confirmed. With both counts at 5, INUTT would come on
// the seventh window and the probe would read 6; an onset of 30 ms, 3 frames, lets the sixth
// window confirm and gives 5.
int ConfirmFrames(endpointer& ep) {  // needs confirmframes > onsetframes
  ep.getendpoint(kQuiet.data());
  // Even 100 ms stays clear of the energy path: 11 windows of 3900 add 42900, under mnbe 49500.
  return CountUntil(ep, kModerate, [](EPTAG t) { return t == INUTT; }) - 1;
}

// Walks to INSIG, drops to END with one quiet window, then counts voiced windows to NOTEND: for 40
// ms the fifth resumes, which gives 4.
int ResumeFrames(endpointer& ep) {
  ep.getendpoint(kQuiet.data());
  CountUntil(ep, kModerate, [](EPTAG t) { return t == INUTT; });
  ep.getendpoint(kQuiet.data());
  return CountUntil(ep, kModerate, [](EPTAG t) { return t == NOTEND; }) - 1;
}

// Calls OnsetFrames for its side effect, the walk to START. For 600 ms, 60 quiet windows wait and
// the 61st gives RESET.
int StartTimeout(endpointer& ep) {
  OnsetFrames(ep);
  return CountUntil(ep, kQuiet, [](EPTAG t) { return t == RESET; }) - 1;
}

struct ConversionCase {
  const char* what;
  Args args;
  Probe probe;
  int frames;
};

// Frames are ms * samplerate / (1000 * stepsize), rounded down: 50 ms give 1102500 / 220000 =
// 5.01, so 5.
TEST(Endpointer, MillisecondsBecomeFrames) {
  const ConversionCase cases[] = {
      {"onset 50 ms", {}, OnsetFrames, 5},
      {"onset 100 ms", {.onsetms = 100}, OnsetFrames, 10},
      {"confirm 50 ms", {.onsetms = 30}, ConfirmFrames, 5},
      {"confirm 100 ms", {.confirmms = 100, .onsetms = 30}, ConfirmFrames, 10},
      {"resume 40 ms", {}, ResumeFrames, 4},
      {"resume 100 ms", {.resumems = 100}, ResumeFrames, 10},
      {"start timeout 600 ms", {}, StartTimeout, 60},
      {"start timeout 300 ms", {.starttimeoutms = 300}, StartTimeout, 30},
      {"onset 50 ms at 16 kHz, step 160", {.samplerate = 16000, .stepsize = 160}, OnsetFrames, 5},
  };
  for (const auto& c : cases) {
    auto ep = Make(c.args);
    ep->initendpoint();
    ep->SetSignalAndNoise(kSignal, kNoise);
    EXPECT_EQ(c.probe(*ep), c.frames) << c.what;
  }
}

// The same conversion, down to 0 for a pause shorter than one frame: 9 ms are 0.9 frames. 200000
// ms give 4410000000 / 220000 = 20045.45, hence 20045.
TEST(Endpointer, MaximumPauseInFrames) {
  auto ep = Make();
  EXPECT_EQ(ep->GetMaxiPause(), 100);  // 1000 ms from the constructor
  const struct {
    long ms, frames;
  } cases[] = {{600, 60},
               {900, 90},
               {1200, 120},
               {1500, 150},
               {0, 0},
               {9, 0},
               // 22050 * 200000 overflows 32 bits; the count must not.
               {200000, 20045}};
  for (const auto& c : cases) {
    EXPECT_TRUE(ep->SetMaxiPause(c.ms));
    EXPECT_EQ(ep->GetMaxiPause(), c.frames) << c.ms << " ms";
  }
  EXPECT_EQ(Make({.samplerate = 16000, .stepsize = 160})->GetMaxiPause(), 100);
}

TEST(Endpointer, SetMaxiPauseWithoutStepChangesNothing) {
  auto ep = Make({.stepsize = 0});
  const long before = ep->GetMaxiPause();
  EXPECT_FALSE(ep->SetMaxiPause(600));
  EXPECT_EQ(ep->GetMaxiPause(), before);
}

// The count is per step of 220 samples, not per window of 352: 300 * 220 / 22050 = 2.99 becomes 2,
// and 441 becomes 4 where a full window would give 7.
TEST(Endpointer, RatesBecomeCountsPerWindow) {
  const struct { long perSecond, perWindow; } cases[] = {{300, 2}, {441, 4}, {1000, 9}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Make({.zcpersecond = c.perSecond})->getzcthresh(), c.perWindow) << c.perSecond;
  }
}

TEST(Endpointer, ConstructedAndResetState) {
  auto ep = Make();
  EXPECT_EQ(ep->getepstate(), "NOSIL");
  EXPECT_EQ(ep->getbegthresh(), 800.0);
  EXPECT_EQ(ep->getendthresh(), 800.0);
  EXPECT_EQ(ep->getwindowsize(), 352);
  EXPECT_EQ(ep->getstepsize(), 220);
  EXPECT_EQ(ep->gettriggerfact(), 0.31);
  EXPECT_EQ(ep->getzc(), 0);
  EXPECT_EQ(ep->getenergy(), 0.0);
  EXPECT_EQ(ep->GetSignalLevel(), 0.0);

  // After a recording, initendpoint clears levels and counters but keeps the
  // pause, the signal level and mnbe.
  ep->SetMaxiPause(600);
  ep->SetSignalAndNoise(kSignal, kNoise);
  ep->getendpoint(kQuiet.data());
  // Drives the machine to INSIG so that the state, peak and accumulated energy have something to
  // clear; without it those checks below could pass with no reset at work.
  CountUntil(*ep, kModerate, [](EPTAG t) { return t == INUTT; });
  ASSERT_EQ(ep->getepstate(), "INSIG");
  ep->initendpoint();
  EXPECT_EQ(ep->getepstate(), "NOSIL");
  EXPECT_EQ(ep->getbegthresh(), 800.0);
  EXPECT_EQ(ep->getendthresh(), 800.0);
  EXPECT_EQ(ep->getnoise(), 0.0);
  EXPECT_EQ(ep->getdpnoise(), 0.0);
  EXPECT_EQ(ep->getave(), 0.0);
  EXPECT_EQ(ep->getmaxpeak(), 0.0);
  EXPECT_EQ(ep->getaccumulatedenergy(), 0.0);
  EXPECT_EQ(ep->GetMaxiPause(), 60);
  EXPECT_EQ(ep->GetSignalLevel(), kSignal);
  // 5 * (10000 - 100), kept although the thresholds from the same levels are back at 800, so the
  // levels must be set again for each recording.
  EXPECT_EQ(ep->getmnbe(), 49500.0);
}

// With span = signal - noise, begthresh is noise + 0.31 * span, endthresh noise + 0.2 * span and
// mnbe 5 * span: 5000 and 200 give 200 + 1488 = 1688, 200 + 960 = 1160 and 24000. Speech begins at
// once when the noise is 0 or the ratio is under 20.
TEST(Endpointer, SignalAndNoiseSetTheThresholds) {
  const struct {
    double signal, noise, begthresh, endthresh, mnbe;
    bool beginsAtOnce;
  } cases[] = {
      {1000, 200, 448, 360, 4000, true},      // ratio 5
      {5000, 200, 1688, 1160, 24000, false},  // ratio 25
      {4000, 200, 1378, 960, 19000, false},   // ratio exactly 20
      {3999, 200, 1377.69, 959.8, 18995, true},
      {1000, 0, 310, 200, 5000, true},  // no noise
      {0, 0, 0, 0, 0, true},
  };
  // One detector takes the cases in turn, so each call must replace what the previous one set.
  auto ep = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signal << "/" << c.noise);
    EXPECT_EQ(ep->SetSignalAndNoise(c.signal, c.noise), c.beginsAtOnce);
    EXPECT_EQ(ep->IsUttBeginOnStart(), c.beginsAtOnce);
    EXPECT_NEAR(ep->getbegthresh(), c.begthresh, 1e-9);
    EXPECT_NEAR(ep->getendthresh(), c.endthresh, 1e-9);
    EXPECT_NEAR(ep->getmnbe(), c.mnbe, 1e-9);
    EXPECT_EQ(ep->getnoise(), c.noise);
    EXPECT_EQ(ep->getdpnoise(), c.noise);
    EXPECT_EQ(ep->GetBackgroundNoise(), c.noise);
    EXPECT_EQ(ep->GetSignalLevel(), c.signal);
    EXPECT_DOUBLE_EQ(ep->gettrigger(), 0.31 * c.noise);
  }
}

TEST(Endpointer, UpdateBegThresh) {
  auto ep = Make();
  ep->updateBegThresh(1000.0);
  EXPECT_DOUBLE_EQ(ep->getbegthresh(), 2000.0);  // 1000 * 1.8 + 200
}

TEST(Endpointer, ShortReferenceShortensTheOnset) {
  // The boundary is one second at the default rate, 22050 samples; a length of 0 counts as short.
  const struct { int samples, onsetFrames; } cases[] = {{22049, 2}, {22050, 5}, {0, 2}};
  for (const auto& c : cases) {
    auto ep = Make();
    EXPECT_TRUE(ep->SetReferenceWaveLength(c.samples));
    ep->initendpoint();
    ep->SetSignalAndNoise(kSignal, kNoise);
    EXPECT_EQ(OnsetFrames(*ep), c.onsetFrames) << c.samples;
  }
}

// Windows fed in order after a reset; the last one is checked.
struct MeasureCase {
  const char* what;
  // Earlier windows matter for the sign they leave behind, from which the last one starts.
  std::vector<std::vector<short>> windows;
  long zc;
  double energy;
};

// The period must not be empty, or the loop would never end.
std::vector<short> Pattern(std::initializer_list<short> period) {
  std::vector<short> w;
  while (w.size() < 352) w.insert(w.end(), period);
  w.resize(352);
  return w;
}

// A crossing is a change against the last nonzero sign, and a reset leaves that sign negative.
// Zeros do not touch it, so 0, 2, 0, -2 crosses twice in each of its 88 periods. Energy is the
// root mean square, sqrt(8 / 4) there, but a window without any crossing reports the noise level.
TEST(Endpointer, WindowEnergyAndZeroCrossings) {
  const MeasureCase cases[] = {
      {"zeros give the noise level", {Silence(kWindow)}, 0, kNoise},
      {"+1,-1 crosses at every sample", {Pattern({1, -1})}, 352, 1.0},
      {"-1,+1: a leading negative is no crossing", {Pattern({-1, 1})}, 351, 1.0},
      {"zero samples never cross", {Pattern({0, 2, 0, -2})}, 176, std::sqrt(2.0)},
      {"first positive after a reset crosses", {Pattern({5})}, 1, 5.0},
      {"the sign carries over", {Pattern({5}), Pattern({5})}, 0, kNoise},
      {"a negative window after a positive one", {Pattern({5}), Pattern({-3})}, 1, 3.0},
      {"loud without crossings is noise", {Pattern({5}), Pattern({30000})}, 0, kNoise},
  };
  for (const auto& c : cases) {
    auto ep = Make();
    ep->initendpoint();
    ep->SetSignalAndNoise(kSignal, kNoise);
    for (const auto& w : c.windows) ep->getendpoint(w.data());
    EXPECT_EQ(ep->getzc(), c.zc) << c.what;
    EXPECT_DOUBLE_EQ(ep->getenergy(), c.energy) << c.what;
  }
}

// The peak rises even on the first window, which counts as silence. 4000 is over begthresh 3169
// and leaves 6000 standing; 2000 is under it, breaks the onset and clears the peak.
TEST(Endpointer, MaxPeakFollowsTheLoudestWindowUntilAnOnsetIsAbandoned) {
  auto ep = Make();
  ep->initendpoint();
  ep->SetSignalAndNoise(kSignal, kNoise);
  const struct {
    short amplitude;
    double maxpeak;
  } windows[] = {{1000, 1000}, {6000, 6000}, {4000, 6000}, {2000, 0} /* RESET */, {5000, 5000}};
  for (const auto& w : windows) {
    ep->getendpoint(Samples(Square(w.amplitude), kWindow).data());
    EXPECT_EQ(ep->getmaxpeak(), w.maxpeak) << w.amplitude;
  }
}

TEST(Endpointer, TagAndStateNames) {
  const struct {
    int tag;
    const char* name;
    // Kept apart from name because the two functions give different texts for tag 8.
    const char* string;
  } cases[] = {{-1, "UNKNOWN", "UNKNOWN"},  {0, "NONE", "NONE"},
               {1, "RESET", "RESET"},       {2, "SILENCE", "SILENCE"},
               {3, "SIGNAL", "SIGNAL"},     {4, "INUTT", "INUTT"},
               {5, "MAYBEEND", "MAYBEEND"}, {6, "ENDOFUTT", "ENDOFUTT"},
               {7, "NOTEND", "NOTEND"},     {8, "NOSTARTSILENCE", "NOSTATSILENCE"},
               {9, "UNKNOWN", "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(endpointer::gettagname(static_cast<EPTAG>(c.tag)), c.name) << c.tag;
    EXPECT_EQ(endpointer::EPTAG2String(static_cast<EPTAG>(c.tag)), c.string) << c.tag;
  }
}

// Runs the same windows through two detectors and compares what they report.
void ExpectSameRun(endpointer& a, endpointer& b, const std::vector<const std::vector<short>*>& ws) {
  for (size_t i = 0; i < ws.size(); ++i) {
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(a.getendpoint(ws[i]->data()), b.getendpoint(ws[i]->data())) << "window " << i;
    ASSERT_EQ(a.getepstate(), b.getepstate()) << "window " << i;
    ASSERT_EQ(a.getave(), b.getave()) << "window " << i;
  }
}

TEST(Endpointer, CopyCarriesStateAndCounters) {
  const std::vector<short> loud = Samples(Square(8000), kWindow);
  auto source = Make();
  source->initendpoint();
  source->SetMaxiPause(600);
  source->SetSignalAndNoise(kSignal, kNoise);
  source->getendpoint(kQuiet.data());
  // Six windows reach START, the seventh gives INUTT and 63 more follow, over the 50 after which
  // silence counts toward the pause at once.
  for (int i = 0; i < 70; ++i) source->getendpoint(loud.data());
  source->getendpoint(kQuiet.data());
  ASSERT_EQ(source->getepstate(), "END");

  // The rest of the pause, a few loud windows, then the end.
  std::vector<const std::vector<short>*> rest(20, &kQuiet);
  // Three voiced windows are short of the five that resume speech, so the pause count goes on: 1
  // quiet window before the copy, 20 after it and 40 of the last 60 make 61, where the end falls.
  // A copy that lost the count would end later.
  rest.insert(rest.end(), 3, &loud);
  rest.insert(rest.end(), 60, &kQuiet);

  auto target = Make({.windowsize = 64, .stepsize = 100});  // its buffer must grow
  *target = *source;
  EXPECT_EQ(target->getwindowsize(), 352);
  EXPECT_EQ(target->GetMaxiPause(), 60);
  // Taken before source runs on, so it stays at the start of the pause while source and target are
  // fed.
  endpointer constructed(*source);
  endpointer& self = *source;
  *source = self;  // self-assignment leaves everything as it was
  ExpectSameRun(*source, *target, rest);
  EXPECT_EQ(target->getepstate(), "END");
  EXPECT_EQ(target->getendpoint(kQuiet.data()), ENDOFUTT);

  // constructed has not been fed yet, so the same windows can be run again from the same point.
  auto again = Make();
  *again = constructed;
  ExpectSameRun(constructed, *again, rest);
}

}  // namespace
