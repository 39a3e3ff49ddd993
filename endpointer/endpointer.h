// Speech end-point detector. Fed one window of 16-bit samples at a time (every
// `stepsize` samples), it measures the window's energy and zero crossings and
// runs a small state machine that reports silence, the onset and confirmed
// start of speech, pauses, resumed speech and the end of the utterance.
//
// Units: a frame is one window; energies and levels are RMS sample values on
// the 16-bit scale. Durations in milliseconds become whole frames,
//   frames = samplerate * ms / (stepsize * 1000),
// and rates per second become counts per window,
//   count = rate * stepsize / samplerate,
// both truncated toward zero.
//
// Thread use: one thread drives getendpoint and the setters; getepstate may be
// called from any other thread at the same time and reads only the state.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// Per-window result of getendpoint, which returns only RESET to NOTEND.
enum EPTAG : int {
  NONE = 0,
  RESET = 1,     // onset abandoned
  SILENCE = 2,   // silence
  SIGNAL = 3,    // energy above threshold, not yet (or still) speech
  INUTT = 4,     // speech confirmed: the utterance begins
  MAYBEEND = 5,  // pause: this window may be the end
  ENDOFUTT = 6,  // end of utterance; repeated for every later window
  NOTEND = 7,    // speech resumed after a pause
  NOSTARTSILENCE = 8,
};

class endpointer {
 public:
  // States; getepstate returns their names.
  enum : int { NOSIL = 0, INSIL = 1, START = 2, INSIG = 3, END = 4 };

  // The recorder passes 22050, 352, 220, 1000, 100, 300, 1.8, 180.0, 160.0,
  // 2000.0, 0.31, 6, 50, 50, 30, 40, 60, 50, 600, 300, 1, 2.5, 0.2. Parameters
  // without a name are accepted and have no effect. samplerate, windowsize and
  // stepsize must be positive; conversions by a non-positive divisor give 0.
  endpointer(long samplerate, long windowsize, long stepsize, long maxPauseMs, long /*unused5*/,
             long zcpersecond, double begfactor, double /*unused8*/, double /*unused9*/,
             double /*unused10*/, double triggerfact, long /*unused12*/, long confirmms,
             long /*unused14*/, long /*unused15*/, long resumems, long /*unused17*/, long onsetms,
             long starttimeoutms, long realzcpersecond, long realzcframes, double realpeakfactor,
             double endfactor);
  ~endpointer() = default;
  endpointer(const endpointer& other);
  // Copies every setting, level, counter and the state; the window buffer is
  // scratch and is only resized.
  endpointer& operator=(const endpointer& other);

  // Back to NOSIL for a new recording; keeps the settings, maxipause, signal
  // and mnbe. Call SetSignalAndNoise afterwards.
  void initendpoint();
  // Sets the levels and derives the thresholds. True when the signal is less
  // than 20 times the noise (or the noise is 0): speech then counts as begun
  // at the next window.
  bool SetSignalAndNoise(double signal, double noise);
  // False, changing nothing, when stepsize is not positive.
  bool SetMaxiPause(long ms);
  long GetMaxiPause() const { return maxipause; }
  // Measures `windowsize` samples and advances the state machine.
  EPTAG getendpoint(const short* window);
  // Name of the current state; safe to call from another thread.
  std::string getepstate() const;
  static const char* gettagname(EPTAG tag);
  static std::string EPTAG2String(EPTAG tag);  // 8 is "NOSTATSILENCE" here
  bool IsUttBeginOnStart() const;
  // A reference recording shorter than a second shortens the onset to 25 ms.
  bool SetReferenceWaveLength(int samples);
  void updateBegThresh(double x) { begthresh = x * begfactor + 200.0; }
  void printvars() {}

  long getzc() const { return zc; }
  double getenergy() const { return energy; }
  long getzcthresh() const { return zcthresh; }
  double getbegthresh() const { return begthresh; }
  double getendthresh() const { return endthresh; }
  double getmaxpeak() const { return maxpeak; }
  double getave() const { return ave; }
  double getmnbe() const { return mnbe; }
  double getaccumulatedenergy() const { return accumulatedenergy; }
  double getnoise() const { return noise; }
  long getwindowsize() const { return windowsize; }
  long getstepsize() const { return stepsize; }
  double getdpnoise() const { return dpnoise; }
  double GetBackgroundNoise() const { return dpnoise; }
  double gettriggerfact() const { return triggerfact; }
  double GetSignalLevel() const { return signal; }
  double gettrigger() const { return triggerfact * dpnoise; }

 private:
  void setnoise() {}
  void averagenoise() {}
  // Sets energy and zc for the window in windowbuf.
  void zcpeakpick(const double* window);
  // Whether the utterance so far is real enough for a pause to count.
  bool IsRealUtt() const;

  // One step of the state machine per state; each returns the window's tag.
  EPTAG insilStep(bool voicedBegin);
  EPTAG startStep(bool voicedBegin);
  EPTAG insigStep(bool voicedBegin, bool voicedEnd);
  EPTAG endStep(bool voicedEnd);
  void updateAverage() { ave = (3.0 * ave + energy) / 4.0; }
  int msToFrames(long ms) const;
  int rateToCount(long perSecond) const;

  std::vector<double> windowbuf;  // scratch copy of the current window
  std::atomic<int> state{NOSIL};  // read by getepstate from other threads
  double ave = 0.0;               // running average of window energy
  double noise = 0.0;
  double begthresh = 800.0;        // voiced while waiting for or inside speech
  double accumulatedenergy = 0.0;  // sum of (energy - noise) over the onset
  double maxpeak = 0.0;            // since the last abandoned onset
  double endthresh = 800.0;        // voiced enough to keep an utterance going
  double begfactor;
  double mnbe = 0.0;  // accumulated energy that confirms an onset as speech
  double energy = 0.0;
  double dpnoise = 0.0;  // background noise, the divisor of the SNR test
  double triggerfact;
  int samplerate;
  int windowsize;
  int stepsize;
  int pausecnt = 0;
  int nosilcnt = 0;
  int onsetcnt = 0;
  int resumecnt = 0;
  int confirmframes;
  int startvoicedcnt = 0;
  int zcthresh;  // crossings a voiced window must exceed
  int onsetframes;
  int maxipause;
  int resumeframes;
  int zc = 0;
  bool zcnegative = true;  // sign of the last crossing sample
  int uttframes = 0;       // since the utterance began or last resumed
  int voicedcnt = 0;
  int highzccnt = 0;  // windows above highzcthresh since START
  int highzcthresh;
  int realzcframes;
  double peakcap = 5000.0;
  double realpeakfactor;
  double uttpeak = 0.0;  // since START
  double startcapfactor;
  double endfactor;
  double signal = 0.0;
  int startcnt = 0;
  int starttimeout;
};
