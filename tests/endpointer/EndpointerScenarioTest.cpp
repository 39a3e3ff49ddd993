// The state machine, one scenario per transition: each scenario is a run of
// synthetic windows with the tag and state expected after every window.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "endpointer/endpointer.h"
#include "tests/endpointer/EndpointerFixture.h"

namespace {

// Window kinds, measured against the default levels (signal 10000, noise 100:
// begthresh 3169, endthresh 2080, mnbe 49500, START's cap 7922.5, and the
// 7030 that a sustained utterance's peak must pass). All but kSilent and kHum
// cross zero 88 times per window.
enum Kind {
  // Measures as 100 at the default levels, under both thresholds, so it breaks an onset in INSIL
  // and starts a pause in INSIG.
  kSilent,    // zeros: no crossing, so energy is the noise level
  // 2500 lies between endthresh 2080 and begthresh 3169, so the same window breaks an onset in
  // INSIL, yet keeps speech going in INSIG and counts toward a resume in END.
  kWeak,      // 2500: voiced at the end threshold only
  // The cap is 2.5 * 3169 = 7922.5; past the START timeout this window therefore gets RESET where
  // kLoud still holds.
  kModerate,  // 4000: voiced at both; below the cap and the sustained peak
  // The sustained peak is noise plus 70 % of the span, 100 + 0.7 * 9900 = 7030, so 7000 misses it
  // by 30.
  kStrong,    // 7000: just below the sustained peak
  // Adds 8000 - 100 = 7900 of energy per window. Six make 47400, still under mnbe, so with a short
  // reference the sixth window confirms by count.
  kLoud,      // 8000: above the cap and the sustained peak
  // Two windows add 39800, three add 59700 and pass 49500. With a short reference START comes on
  // the third, so the fourth confirms by energy where the count would need six.
  kPeak,      // 20000: fills mnbe within three windows
  // A constant positive window crosses at most once, at its first sample; the limit is 2.
  kHum,       // 8000 without a sign change: too few crossings to be voiced
  kLowSnr,    // no window: the levels drop to signal 1000, noise 200
};

// The map is built on the first call and not changed afterwards, so the returned reference and its
// data() pointer stay valid between calls. getendpoint is handed just a pointer, so a vector must
// hold the full 352 samples of the detector's window.
const std::vector<short>& Window(Kind kind) {
  const auto square = [](double amplitude) {
    return testsound::Samples(testsound::Square(amplitude), eptest::kWindow);
  };
  static const std::map<Kind, std::vector<short>> kWindows = {
      {kSilent, testsound::Silence(eptest::kWindow)}, {kWeak, square(2500)},
      {kModerate, square(4000)},                      {kStrong, square(7000)},
      {kLoud, square(8000)},                          {kPeak, square(20000)},
      {kHum, std::vector<short>(eptest::kWindow, 8000)},
  };
  // at() throws std::out_of_range for a kind without samples, which is what kLowSnr would meet
  // here.
  return kWindows.at(kind);
}

// `count` windows of `kind`, each expected to return `tag` and leave `state`.
struct Step {
  Kind kind;
  int count;
  // Belongs to the window just fed, while state is what that window leaves behind: an abandoned
  // onset returns RESET and is already back in INSIL.
  EPTAG tag;
  const char* state;
};
using Steps = std::vector<Step>;

// Takes a by value, so the shared prefixes stay unchanged and b may even be the same list, without
// insert reading from the vector it is growing.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Silence, then six voiced windows to START and the seventh confirms speech.
const Steps kSpeechBegins = {{kSilent, 1, SILENCE, "INSIL"},
                             {kLoud, 5, SIGNAL, "INSIL"},
                             {kLoud, 1, SIGNAL, "START"},
                             {kLoud, 1, INUTT, "INSIG"}};
// The same up to START.
const Steps kOnset = {
    {kSilent, 1, SILENCE, "INSIL"}, {kLoud, 5, SIGNAL, "INSIL"}, {kLoud, 1, SIGNAL, "START"}};
// With a short reference recording START comes after three voiced windows.
const Steps kShortOnset = {
    {kSilent, 1, SILENCE, "INSIL"}, {kLoud, 2, SIGNAL, "INSIL"}, {kLoud, 1, SIGNAL, "START"}};
// Must stay below kSpeechBegins and operator+, because constants at namespace scope are
// initialised in order of definition. Its 60 windows after INUTT exceed the 50 that must pass
// before silence counts toward the pause, so a 600 ms pause ends on the 61st silent window: one
// that enters END and 60 more.
const Steps kRealUtterance = kSpeechBegins + Steps{{kLoud, 60, SIGNAL, "INSIG"}};

// The trailing fields are filled by position, so a scenario that sets the levels must also spell
// out maxPauseMs and shortReference before them.
struct Scenario {
  const char* name;
  Steps steps;
  long maxPauseMs = 0;  // 0 keeps the constructor's 1000 ms
  // Cuts the onset from 5 windows to 2, so START comes on the third voiced window.
  bool shortReference = false;
  // A ratio under 20, or a noise of 0, makes the first window INUTT. With 2000 and 100 begthresh
  // is 100 + 0.31 * 1900 = 689, so a sharp peak must pass 15 * 689 = 10335: kPeak does, kLoud does
  // not.
  double signal = 10000.0, noise = 100.0;
};

// One window stands for a step of 220 samples, about 10 ms, so 600 ms are 60 windows. If silence
// sets in less than 50 windows after INUTT or NOTEND, the end comes on window 50 + 60 = 110 after
// it: 10 loud and 100 silent in the short utterance, 110 silent after a resume. Voiced windows
// short of a resume neither add to the pause nor restart it: 31 silent, 4 loud and 30 silent end
// on the 61st silent one.
const Scenario kScenarios[] = {
    // NOSIL
    {"low signal-to-noise ratio: INUTT at once",
     Steps{{kSilent, 1, INUTT, "INSIG"},
           {kLoud, 20, SIGNAL, "INSIG"},
           {kSilent, 1, MAYBEEND, "END"},
           {kSilent, 88, MAYBEEND, "END"},
           {kSilent, 1, ENDOFUTT, "END"}},
     600, false, 1000.0, 200.0},
    {"no noise: INUTT at once", Steps{{kLoud, 1, INUTT, "INSIG"}}, 0, false, 10000.0, 0.0},
    {"the first window is silence however loud", Steps{{kLoud, 1, SILENCE, "INSIL"}}},
    // INSIL
    {"silence and weak windows stay silent", Steps{{kSilent, 3, SILENCE, "INSIL"},
                                                   {kWeak, 10, SILENCE, "INSIL"},
                                                   {kHum, 1, SILENCE, "INSIL"},
                                                   {kSilent, 5, SILENCE, "INSIL"}}},
    {"INSIL: levels dropping below the ratio give INUTT",
     Steps{{kSilent, 3, SILENCE, "INSIL"}, {kLowSnr, 0, NONE, ""}, {kSilent, 1, INUTT, "INSIG"}}},
    {"six voiced windows enter START, the seventh confirms speech", kSpeechBegins},
    {"an interrupted onset resets and starts again", Steps{{kSilent, 1, SILENCE, "INSIL"},
                                                           {kLoud, 3, SIGNAL, "INSIL"},
                                                           {kSilent, 1, RESET, "INSIL"},
                                                           {kSilent, 1, SILENCE, "INSIL"},
                                                           {kLoud, 5, SIGNAL, "INSIL"},
                                                           {kWeak, 1, RESET, "INSIL"},
                                                           {kLoud, 5, SIGNAL, "INSIL"},
                                                           {kLoud, 1, SIGNAL, "START"}}},
    // START
    {"START: levels dropping below the ratio give INUTT",
     kOnset + Steps{{kLowSnr, 0, NONE, ""}, {kSilent, 1, INUTT, "INSIG"}}},
    {"START: quiet windows wait, a voiced one confirms",
     kOnset + Steps{{kSilent, 10, SIGNAL, "START"}, {kLoud, 1, INUTT, "INSIG"}}},
    {"START: accumulated energy confirms before the count",
     Steps{{kSilent, 1, SILENCE, "INSIL"},
           {kPeak, 2, SIGNAL, "INSIL"},
           {kPeak, 1, SIGNAL, "START"},
           {kPeak, 1, INUTT, "INSIG"}},
     0, true},
    {"START: voiced windows short of confirmation wait",
     kShortOnset + Steps{{kLoud, 2, SIGNAL, "START"}, {kLoud, 1, INUTT, "INSIG"}}, 0, true},
    {"START: quiet past the timeout resets, then a full onset is needed",
     kOnset + Steps{{kSilent, 60, SIGNAL, "START"},
                    {kSilent, 1, RESET, "INSIL"},
                    {kSilent, 1, SILENCE, "INSIL"},
                    {kLoud, 5, SIGNAL, "INSIL"},
                    {kLoud, 1, SIGNAL, "START"}}},
    {"START: past the timeout only a window above the cap holds",
     kShortOnset + Steps{{kSilent, 60, SIGNAL, "START"},
                         {kLoud, 1, SIGNAL, "START"},
                         {kModerate, 1, RESET, "INSIL"},
                         {kSilent, 1, SILENCE, "INSIL"}},
     0, true},
    // INSIG
    {"INSIG: windows above the end threshold keep speech going",
     kSpeechBegins + Steps{{kWeak, 20, SIGNAL, "INSIG"}, {kLoud, 5, SIGNAL, "INSIG"}}},
    {"INSIG: a quiet window may be the end", kSpeechBegins + Steps{{kSilent, 1, MAYBEEND, "END"}}},
    {"INSIG: a loud window with too few crossings is a pause",
     kSpeechBegins + Steps{{kHum, 1, MAYBEEND, "END"}}},
    // END
    {"END: a real utterance ends after the maximum pause, and the end sticks",
     kRealUtterance + Steps{{kSilent, 1, MAYBEEND, "END"},
                            {kSilent, 59, MAYBEEND, "END"},
                            {kSilent, 1, ENDOFUTT, "END"},
                            {kLoud, 10, ENDOFUTT, "END"},
                            {kSilent, 3, ENDOFUTT, "END"}},
     600},
    {"END: the 1200 ms cap is 120 windows",
     kRealUtterance + Steps{{kSilent, 120, MAYBEEND, "END"}, {kSilent, 1, ENDOFUTT, "END"}}, 1200},
    {"END: five loud windows resume speech", kRealUtterance + Steps{{kSilent, 1, MAYBEEND, "END"},
                                                                    {kLoud, 1, SIGNAL, "END"},
                                                                    {kLoud, 3, MAYBEEND, "END"},
                                                                    {kLoud, 1, NOTEND, "INSIG"},
                                                                    {kLoud, 1, SIGNAL, "INSIG"}}},
    {"END: weak windows resume speech too", kRealUtterance + Steps{{kSilent, 1, MAYBEEND, "END"},
                                                                   {kWeak, 1, SIGNAL, "END"},
                                                                   {kWeak, 3, MAYBEEND, "END"},
                                                                   {kWeak, 1, NOTEND, "INSIG"}}},
    {"END: voiced windows short of a resume leave the pause count running",
     kRealUtterance + Steps{{kSilent, 31, MAYBEEND, "END"},
                            {kLoud, 1, SIGNAL, "END"},
                            {kLoud, 3, MAYBEEND, "END"},
                            {kSilent, 29, MAYBEEND, "END"},
                            {kSilent, 1, ENDOFUTT, "END"}},
     600},
    {"END: after a resume the pause counts again only after 50 windows",
     kRealUtterance + Steps{{kSilent, 31, MAYBEEND, "END"},
                            {kLoud, 1, SIGNAL, "END"},
                            {kLoud, 3, MAYBEEND, "END"},
                            {kLoud, 1, NOTEND, "INSIG"},
                            {kSilent, 1, MAYBEEND, "END"},
                            {kSilent, 108, MAYBEEND, "END"},
                            {kSilent, 1, ENDOFUTT, "END"}},
     600},
    {"END: after a short utterance the pause counts only after 50 windows",
     kSpeechBegins + Steps{{kLoud, 10, SIGNAL, "INSIG"},
                           {kSilent, 1, MAYBEEND, "END"},
                           {kSilent, 98, MAYBEEND, "END"},
                           {kSilent, 1, ENDOFUTT, "END"}},
     600},
    {"END: nine voiced windows are no real utterance, a tenth makes one",
     kSpeechBegins + Steps{{kLoud, 9, SIGNAL, "INSIG"},
                           {kSilent, 300, MAYBEEND, "END"},
                           {kLoud, 1, SIGNAL, "END"},
                           {kSilent, 59, MAYBEEND, "END"},
                           {kSilent, 1, ENDOFUTT, "END"}},
     600},
    {"END: a peak below 70 % of the level span is no real utterance",
     Steps{{kSilent, 1, SILENCE, "INSIL"},
           {kStrong, 5, SIGNAL, "INSIL"},
           {kStrong, 1, SIGNAL, "START"},
           {kStrong, 1, INUTT, "INSIG"},
           {kStrong, 60, SIGNAL, "INSIG"},
           {kSilent, 300, MAYBEEND, "END"}},
     600},
    // With signal 2000 and noise 100 a peak above 15 times begthresh (10335)
    // makes an utterance real without ten voiced windows.
    {"END: a sharp peak makes a short utterance real",
     Steps{{kSilent, 1, SILENCE, "INSIL"},
           {kPeak, 5, SIGNAL, "INSIL"},
           {kPeak, 1, SIGNAL, "START"},
           {kPeak, 1, INUTT, "INSIG"},
           {kPeak, 1, SIGNAL, "INSIG"},
           {kSilent, 1, MAYBEEND, "END"},
           {kSilent, 107, MAYBEEND, "END"},
           {kSilent, 1, ENDOFUTT, "END"}},
     600, false, 2000.0, 100.0},
    {"END: one high-crossing window after START is not enough for a sharp peak",
     Steps{{kSilent, 1, SILENCE, "INSIL"},
           {kPeak, 5, SIGNAL, "INSIL"},
           {kPeak, 1, SIGNAL, "START"},
           {kPeak, 1, INUTT, "INSIG"},
           {kSilent, 300, MAYBEEND, "END"}},
     600, false, 2000.0, 100.0},
    {"END: a peak below 15 times the begin threshold is not sharp",
     Steps{{kSilent, 1, SILENCE, "INSIL"},
           {kLoud, 5, SIGNAL, "INSIL"},
           {kLoud, 1, SIGNAL, "START"},
           {kLoud, 1, INUTT, "INSIG"},
           {kLoud, 1, SIGNAL, "INSIG"},
           {kSilent, 300, MAYBEEND, "END"}},
     600, false, 2000.0, 100.0},
};

TEST(EndpointerScenario, Transitions) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    auto ep = eptest::Make();
    // 1000 samples are under the 22050 at which the full onset applies. The shortened onset
    // outlasts the initendpoint call that follows.
    if (s.shortReference) ep->SetReferenceWaveLength(1000);
    ep->initendpoint();
    // Zero leaves the setter uncalled, so the table cannot express a pause of 0 ms, which
    // SetMaxiPause itself accepts.
    if (s.maxPauseMs) ep->SetMaxiPause(s.maxPauseMs);
    // Has to follow initendpoint, which puts both thresholds back to 800 and the noise to 0.
    ep->SetSignalAndNoise(s.signal, s.noise);
    int window = 0;
    // Turns false at the first mismatch and ends both inner loops: the machine has then left the
    // expected path, and later windows would mostly repeat the failure.
    bool ok = true;
    for (size_t i = 0; i < s.steps.size() && ok; ++i) {
      const Step& step = s.steps[i];
      // Handled before the window loop because this kind has no samples to feed; its tag, state
      // and count are not looked at.
      if (step.kind == kLowSnr) {
        // 1000 / 200 is a ratio of 5, under the 20 needed. The effect shows on the next window,
        // which gives INUTT even when silent.
        ep->SetSignalAndNoise(1000.0, 200.0);
        continue;
      }
      for (int n = 0; n < step.count && ok; ++n, ++window) {
        // The whole window is fed again each time, without the overlap of a real recording, so
        // repeated windows of a square tone measure alike.
        const EPTAG tag = ep->getendpoint(Window(step.kind).data());
        const std::string state = ep->getepstate();
        ok = tag == step.tag && state == step.state;
        // EXPECT rather than ASSERT, which would return from the test and skip the remaining
        // scenarios.
        EXPECT_TRUE(ok) << "step " << i << ", window " << window << ": got "
                        << endpointer::gettagname(tag) << " in " << state << ", expected "
                        << endpointer::gettagname(step.tag) << " in " << step.state;
      }
    }
  }
}

}  // namespace
