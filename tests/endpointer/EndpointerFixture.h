// Shared helpers of the end-pointer tests: the recorder's constructor
// arguments and the window size.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "endpointer/endpointer.h"
#include "platform/base/SampleRate.h"
#include "tests/support/TestSound.h"

namespace eptest {

// The 23 constructor arguments, defaulting to the recorder's values.
struct Args {
  long samplerate = pemu::kSampleRate, windowsize = 352, stepsize = 220, maxPauseMs = 1000, p5 = 100;
  long zcpersecond = 300;
  double begfactor = 1.8, p8 = 180.0, p9 = 160.0, p10 = 2000.0, triggerfact = 0.31;
  long p12 = 6, confirmms = 50, p14 = 50, p15 = 30, resumems = 40, p17 = 60, onsetms = 50;
  long starttimeoutms = 600, realzcpersecond = 300, realzcframes = 1;
  double realpeakfactor = 2.5, endfactor = 0.2;
};

inline std::unique_ptr<endpointer> Make(const Args& a = {}) {
  return std::make_unique<endpointer>(
      a.samplerate, a.windowsize, a.stepsize, a.maxPauseMs, a.p5, a.zcpersecond, a.begfactor, a.p8,
      a.p9, a.p10, a.triggerfact, a.p12, a.confirmms, a.p14, a.p15, a.resumems, a.p17, a.onsetms,
      a.starttimeoutms, a.realzcpersecond, a.realzcframes, a.realpeakfactor, a.endfactor);
}

// The samples of one window; a square tone (testsound::Square) crosses zero
// 88 times in it.
constexpr size_t kWindow = 352;

}  // namespace eptest
