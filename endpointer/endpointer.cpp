/*
 * Finds where speech begins and ends in a stream of sample windows, with a state machine that
 * moves one step per getendpoint call. Each window is reduced to an energy and a zero-crossing
 * count, which are held against thresholds set from the signal and noise levels. The usual path is
 * NOSIL, INSIL, START, INSIG, END; a failed start falls back to INSIL, and resumed speech goes
 * from END back to INSIG. Call initendpoint first and SetSignalAndNoise after it, because the
 * reset clears the noise level and the thresholds. Windows must then come in order, since counts
 * and the crossing sign carry over.
 */
#include "endpointer/endpointer.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr double kMinSignalToNoise = 20.0;  // below it, speech begins at once
constexpr int kUttFramesBeforePause = 50;   // a pause counts only after these
constexpr double kRealPeakOverBegin = 15.0;
constexpr int kRealVoicedFrames = 10;
constexpr double kRealPeakSpan = 0.7;  // share of the signal-to-noise span

// a * b / c truncated toward zero; 0 when c is not positive. Computed wide
// enough that long durations cannot overflow, then clamped to int.
int ScaleToInt(long a, long b, long c) {
  if (c <= 0) return 0;
  const __int128 q = static_cast<__int128>(a) * b / c;
  return static_cast<int>(std::clamp<__int128>(q, INT_MIN, INT_MAX));
}

}  // namespace

// Unnamed parameters are accepted and ignored. The frame and crossing counts are computed from
// samplerate and stepsize, so the class must declare those two before the counts: members are
// initialised in declaration order, not in the order listed here.
endpointer::endpointer(long samplerate_, long windowsize_, long stepsize_, long maxPauseMs, long,
                       long zcpersecond, double begfactor_, double, double, double,
                       double triggerfact_, long, long confirmms, long, long, long resumems, long,
                       long onsetms, long starttimeoutms, long realzcpersecond, long realzcframes_,
                       double realpeakfactor_, double endfactor_)
    : windowbuf(static_cast<size_t>(std::max(0L, windowsize_))),
      begfactor(begfactor_),
      triggerfact(triggerfact_),
      samplerate(static_cast<int>(samplerate_)),
      windowsize(static_cast<int>(windowsize_)),
      stepsize(static_cast<int>(stepsize_)),
      confirmframes(msToFrames(confirmms)),
      zcthresh(rateToCount(zcpersecond)),
      onsetframes(msToFrames(onsetms)),
      maxipause(msToFrames(maxPauseMs)),
      resumeframes(msToFrames(resumems)),
      highzcthresh(rateToCount(realzcpersecond)),
      realzcframes(static_cast<int>(realzcframes_)),
      realpeakfactor(realpeakfactor_),
      startcapfactor(std::min(4.0, realpeakfactor_)),
      endfactor(endfactor_),
      starttimeout(msToFrames(starttimeoutms)) {}

endpointer::endpointer(const endpointer& other) { *this = other; }

// Written by hand because the atomic state cannot be copied by default. A field added to the class
// must be added here too, or copies will miss it.
endpointer& endpointer::operator=(const endpointer& other) {
  if (this == &other) return *this;
  // Only the size matters; getendpoint overwrites the contents before reading them.
  windowbuf.resize(other.windowbuf.size());
  state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ave = other.ave;
  noise = other.noise;
  begthresh = other.begthresh;
  accumulatedenergy = other.accumulatedenergy;
  maxpeak = other.maxpeak;
  endthresh = other.endthresh;
  begfactor = other.begfactor;
  mnbe = other.mnbe;
  energy = other.energy;
  dpnoise = other.dpnoise;
  triggerfact = other.triggerfact;
  samplerate = other.samplerate;
  windowsize = other.windowsize;
  stepsize = other.stepsize;
  pausecnt = other.pausecnt;
  nosilcnt = other.nosilcnt;
  onsetcnt = other.onsetcnt;
  resumecnt = other.resumecnt;
  confirmframes = other.confirmframes;
  startvoicedcnt = other.startvoicedcnt;
  zcthresh = other.zcthresh;
  onsetframes = other.onsetframes;
  maxipause = other.maxipause;
  resumeframes = other.resumeframes;
  zc = other.zc;
  zcnegative = other.zcnegative;
  uttframes = other.uttframes;
  voicedcnt = other.voicedcnt;
  highzccnt = other.highzccnt;
  highzcthresh = other.highzcthresh;
  realzcframes = other.realzcframes;
  peakcap = other.peakcap;
  realpeakfactor = other.realpeakfactor;
  uttpeak = other.uttpeak;
  startcapfactor = other.startcapfactor;
  endfactor = other.endfactor;
  signal = other.signal;
  startcnt = other.startcnt;
  starttimeout = other.starttimeout;
  return *this;
}

int endpointer::msToFrames(long ms) const {
  return ScaleToInt(samplerate, ms, static_cast<long>(stepsize) * 1000);
}

// Turns crossings per second into crossings per step: 1000 a second at a step of 220 and 22050 Hz
// is 9.98, so 9.
int endpointer::rateToCount(long perSecond) const {
  return ScaleToInt(perSecond, stepsize, samplerate);
}

// Clears what belongs to one utterance and keeps the configured durations and factors. With
// dpnoise at 0 IsUttBeginOnStart is true, so unless SetSignalAndNoise follows, the first window
// already counts as speech.
void endpointer::initendpoint() {
  state.store(NOSIL, std::memory_order_relaxed);
  zcnegative = true;
  noise = dpnoise = ave = accumulatedenergy = maxpeak = 0.0;
  begthresh = endthresh = 800.0;
  pausecnt = nosilcnt = onsetcnt = resumecnt = startvoicedcnt = 0;
  uttframes = voicedcnt = highzccnt = startcnt = 0;
  uttpeak = 0.0;
}

// Both thresholds lie a fraction of the way from noise to signal: for s = 2100, n = 100 and a
// triggerfact of 0.2, begthresh is 500. The result tells whether speech will be taken to begin at
// once; here 2100 / 100 = 21, so false.
bool endpointer::SetSignalAndNoise(double s, double n) {
  signal = s;
  dpnoise = n;
  noise = n;
  // While noise stays at n, five windows at level s only just reach this sum; startStep needs more
  // than it.
  mnbe = 5.0 * (s - n);
  begthresh = n + triggerfact * (s - n);
  endthresh = n + endfactor * (s - n);
  return IsUttBeginOnStart();
}

bool endpointer::SetMaxiPause(long ms) {
  if (stepsize <= 0) return false;
  maxipause = msToFrames(ms);
  return true;
}

// Testing for zero first also keeps the division defined.
bool endpointer::IsUttBeginOnStart() const {
  return dpnoise == 0.0 || signal / dpnoise < kMinSignalToNoise;
}

bool endpointer::SetReferenceWaveLength(int samples) {
  // The integer division is 0 for anything shorter than one second. Such a short reference gets a
  // 25 ms onset; a longer one leaves onsetframes as it stands.
  if (samplerate > 0 && samples / samplerate < 1) onsetframes = msToFrames(25);
  return true;
}

std::string endpointer::getepstate() const {
  // Indexed by the state's value, so the names must keep the enum's order.
  static const char* const kNames[] = {"NOSIL", "INSIL", "START", "INSIG", "END"};
  const int s = state.load(std::memory_order_relaxed);
  return s >= NOSIL && s <= END ? kNames[s] : "UNKNOWN";
}

const char* endpointer::gettagname(EPTAG tag) {
  static const char* const kNames[] = {"NONE",     "RESET",    "SILENCE", "SIGNAL",        "INUTT",
                                       "MAYBEEND", "ENDOFUTT", "NOTEND",  "NOSTARTSILENCE"};
  return tag >= NONE && tag <= NOSTARTSILENCE ? kNames[tag] : "UNKNOWN";
}

std::string endpointer::EPTAG2String(EPTAG tag) {
  // Callers know tag 8 by this spelling.
  return tag == NOSTARTSILENCE ? "NOSTATSILENCE" : gettagname(tag);
}

// Sets energy to the window's root mean square and zc to its sign changes. Starting from a
// negative sign, the samples 3, -2, 0, -1, 4 give three crossings.
void endpointer::zcpeakpick(const double* window) {
  double sumsq = 0.0;
  for (int i = 0; i < windowsize; ++i) sumsq += window[i] * window[i];
  energy = windowsize > 0 ? std::sqrt(sumsq / windowsize) : 0.0;

  // The sign carries over between windows; zero samples never cross.
  zc = 0;
  for (int i = 0; i < windowsize; ++i) {
    if (zcnegative ? window[i] > 0.0 : window[i] < 0.0) {
      ++zc;
      zcnegative = !zcnegative;
    }
  }
  // A window that never changes sign, such as a constant offset, is treated as background however
  // large its values are.
  if (zc == 0) energy = noise;
}

// Decides whether the pause after a sound may count towards the end. Either enough windows with
// many crossings and a very high peak will do, or ten voiced windows with a peak 70% of the way
// from noise to signal: above 1500 for noise 100 and signal 2100.
bool endpointer::IsRealUtt() const {
  const bool crisp = highzccnt > realzcframes && uttpeak > kRealPeakOverBegin * begthresh &&
                     uttpeak > std::min(peakcap, begthresh * realpeakfactor);
  const bool sustained =
      voicedcnt >= kRealVoicedFrames && uttpeak > noise + kRealPeakSpan * (signal - noise);
  return crisp || sustained;
}

// The caller must supply at least windowsize samples. The peaks and counts are updated before the
// state step, so a step that clears them also drops the current window's share.
EPTAG endpointer::getendpoint(const short* window) {
  std::copy(window, window + std::max(0, windowsize), windowbuf.begin());
  zcpeakpick(windowbuf.data());
  maxpeak = std::max(maxpeak, energy);
  if (zc > highzcthresh) ++highzccnt;
  uttpeak = std::max(uttpeak, energy);

  const bool voicedBegin = energy > begthresh && zc > zcthresh;
  const bool voicedEnd = energy > endthresh && zc > zcthresh;
  const int s = state.load(std::memory_order_relaxed);
  if ((s == NOSIL || s == INSIL || s == START) && IsUttBeginOnStart()) {
    state.store(INSIG, std::memory_order_relaxed);
    return INUTT;
  }
  switch (s) {
    case NOSIL:
      ++nosilcnt;
      // Only initendpoint leads to NOSIL, and it zeroes both values, so this sets ave to the first
      // window's energy.
      ave = (energy + ave) / nosilcnt;
      state.store(INSIL, std::memory_order_relaxed);
      return SILENCE;
    case INSIL:
      return insilStep(voicedBegin);
    case START:
      return startStep(voicedBegin);
    case INSIG:
      return insigStep(voicedBegin, voicedEnd);
    case END:
      return endStep(voicedEnd);
    default:
      return RESET;
  }
}

EPTAG endpointer::insilStep(bool voicedBegin) {
  updateAverage();
  if (voicedBegin) {
    ++onsetcnt;
    ++startvoicedcnt;
    accumulatedenergy += energy - noise;
    // With onsetframes at 2, the third voiced window in a row moves on to START.
    if (onsetcnt > onsetframes) {
      state.store(START, std::memory_order_relaxed);
      // The evidence IsRealUtt weighs is gathered from START onwards, without the onset windows.
      pausecnt = highzccnt = 0;
      uttpeak = 0.0;
    }
    return SIGNAL;
  }
  accumulatedenergy = 0.0;
  // RESET is returned once, when an onset breaks off; further quiet windows give SILENCE.
  if (onsetcnt == 0) return SILENCE;
  // A single quiet window abandons the onset.
  onsetcnt = startvoicedcnt = 0;
  maxpeak = 0.0;
  return RESET;
}

EPTAG endpointer::startStep(bool voicedBegin) {
  ++startcnt;
  if (voicedBegin) {
    ++startvoicedcnt;
    accumulatedenergy += energy - noise;
    // Either enough energy or enough voiced windows confirms speech. Both totals include the
    // onset, and quiet windows in START do not clear them.
    if (accumulatedenergy > mnbe || startvoicedcnt > confirmframes) {
      state.store(INSIG, std::memory_order_relaxed);
      startcnt = uttframes = voicedcnt = 0;
      return INUTT;
    }
    // Past the time limit only a loud voiced window keeps the start alive: with begthresh 500 and
    // a factor of 4, energy of at least 2000.
    if (startcnt <= starttimeout || energy >= begthresh * startcapfactor) return SIGNAL;
  } else if (startcnt <= starttimeout) {
    return SIGNAL;
  }
  // Not confirmed in time: back to silence.
  updateAverage();
  onsetcnt = startvoicedcnt = startcnt = 0;
  accumulatedenergy = 0.0;
  state.store(INSIL, std::memory_order_relaxed);
  return RESET;
}

EPTAG endpointer::insigStep(bool voicedBegin, bool voicedEnd) {
  ++uttframes;
  if (voicedBegin) ++voicedcnt;
  if (voicedEnd) {
    pausecnt = 0;
    return SIGNAL;
  }
  // The first quiet window counts as well, so END is entered with pausecnt at 1.
  ++pausecnt;
  state.store(END, std::memory_order_relaxed);
  return MAYBEEND;
}

EPTAG endpointer::endStep(bool voicedEnd) {
  updateAverage();
  // The state stays END and pausecnt no longer changes, so later windows get the same answer until
  // a reset or a longer maxipause.
  if (pausecnt > maxipause) return ENDOFUTT;  // the end sticks
  ++uttframes;
  if (voicedEnd) {
    // Voiced windows leave the pause count alone until speech truly resumes.
    ++voicedcnt;
    ++resumecnt;
    // Needs more than resumeframes voiced windows in a row, as a quiet one clears resumecnt.
    // Zeroing uttframes then makes the next pause wait for its 50 windows again.
    if (resumecnt > resumeframes) {
      resumecnt = pausecnt = uttframes = 0;
      state.store(INSIG, std::memory_order_relaxed);
      return NOTEND;
    }
    return resumecnt == 1 ? SIGNAL : MAYBEEND;
  }
  resumecnt = 0;
  // Early windows and sounds that fail IsRealUtt leave pausecnt alone, so a brief noise does not
  // end the utterance however long the silence after it.
  if (uttframes <= kUttFramesBeforePause || !IsRealUtt()) return MAYBEEND;
  ++pausecnt;
  // With maxipause at 60 and pausecnt starting at 1, the sixtieth window counted here makes 61 and
  // ends the utterance.
  return pausecnt > maxipause ? ENDOFUTT : MAYBEEND;
}
