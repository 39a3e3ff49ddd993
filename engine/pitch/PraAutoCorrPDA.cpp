#include "engine/pitch/PraAutoCorrPDA.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "engine/pitch/NUM.h"
#include "engine/pitch/NUMfft.h"

namespace {

// One analysis: the options in force, sizes in samples, the window and its
// autocorrelation, the FFT table and the per-frame work arrays. Made once per
// track and reused for every frame.
struct Analysis {
  PraPitchOptions options;  // with time step and maximum candidates resolved
  double dx = 0.0;          // sample period, seconds
  double ceiling = 0.0;     // Hz, at most the Nyquist frequency
  const short* samples = nullptr;
  int count = 0;
  double globalPeak = 0.0;  // largest distance of a sample from the mean

  int period = 0;        // samples per period of the floor
  int halfPeriod = 0;    // half a period plus one
  int halfWindow = 0;    // the window has 2 * halfWindow samples
  int windowLength = 0;  // 2 * halfWindow
  int maxLag = 0;        // lags below this are searched for peaks
  int brentMax = 0;      // autocorrelation kept for lags -brentMax..brentMax
  int fftSize = 0;
  NUMvector<double> window;          // 1..windowLength, Hanning
  NUMvector<double> windowAutocorr;  // 1..fftSize, lag i at i + 1, normalised
  NUMfft_Table_d fft;

  NUMvector<double> frame;  // 1..fftSize: the windowed frame, then its autocorrelation
  NUMvector<double> r;      // -brentMax..brentMax: normalised autocorrelation
  std::vector<int> lags;    // per candidate, the lag of its peak
};

// Each packed pair of a forward real FFT becomes its squared magnitude and a
// zero; the sum and the Nyquist term are squared.
void ToPowerSpectrum(std::span<double> data) {
  const size_t n = data.size();
  data[0] *= data[0];
  size_t i = 1;
  for (; i + 1 < n; i += 2) {
    data[i] = data[i] * data[i] + data[i + 1] * data[i + 1];
    data[i + 1] = 0.0;
  }
  if (i < n) data[i] *= data[i];
}

// Unnormalised autocorrelation of data (zero-padded to the FFT size), in place.
void Autocorrelate(NUMfft_Table_d& fft, std::span<double> data) {
  fft.Forward(data);
  ToPowerSpectrum(data);
  fft.Backward(data);
}

// The Hanning window, its autocorrelation normalised to 1 at lag 0, and the
// work arrays.
void PrepareFrames(Analysis& a) {
  a.fftSize = 1;
  while (a.fftSize < 1.5 * a.windowLength) a.fftSize *= 2;
  if (!a.fft.Init(a.fftSize)) throw std::bad_alloc();

  a.window = NUMvector<double>(1, a.windowLength);
  for (int i = 1; i <= a.windowLength; ++i) {
    a.window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (a.windowLength + 1));
  }
  a.windowAutocorr = NUMvector<double>(1, a.fftSize);
  for (int i = 1; i <= a.windowLength; ++i) a.windowAutocorr[i] = a.window[i];
  Autocorrelate(a.fft, a.windowAutocorr.all());
  for (int i = 2; i <= a.windowLength; ++i) a.windowAutocorr[i] /= a.windowAutocorr[1];
  a.windowAutocorr[1] = 1.0;

  a.brentMax = static_cast<int>(a.windowLength * 0.5);
  a.frame = NUMvector<double>(1, a.fftSize);
  a.r = NUMvector<double>(-a.brentMax, a.brentMax);
  a.lags.assign(static_cast<size_t>(a.options.maxCandidates) + 1, 0);
}

// Mean of the samples first..last, clipped to the recording.
double MeanOf(const Analysis& a, long first, long last) {
  first = std::max(first, 0L);
  last = std::min(last, static_cast<long>(a.count) - 1);
  if (last < first) return 0.0;
  double sum = 0.0;
  for (long j = first; j <= last; ++j) sum += a.samples[j];
  return sum / static_cast<double>(last - first + 1);
}

// Fills a.frame with the windowed samples around the frame's centre sample
// (minus their local mean, zero-padded) and returns the frame's local peak,
// the largest value within half a period of the centre.
double CutFrame(Analysis& a, long centre) {
  const double localMean = MeanOf(a, centre + 1 - a.period, centre + a.period);
  std::fill(a.frame.all().begin(), a.frame.all().end(), 0.0);
  for (int j = 1; j <= a.windowLength; ++j) {
    const long s = centre - a.halfWindow + j;
    if (s >= 0 && s < a.count) a.frame[j] = (a.samples[s] - localMean) * a.window[j];
  }
  double localPeak = 0.0;
  const int last = std::min(a.windowLength, a.halfWindow + a.halfPeriod);
  for (int j = std::max(1, a.halfWindow + 1 - a.halfPeriod); j <= last; ++j) {
    localPeak = std::max(localPeak, std::fabs(a.frame[j]));
  }
  return localPeak;
}

// a.r from the frame's autocorrelation divided by the window's.
void NormalisedAutocorrelation(Analysis& a) {
  Autocorrelate(a.fft, a.frame.all());
  a.r[0] = 1.0;
  for (int i = 1; i <= a.brentMax; ++i) {
    a.r[i] = a.r[-i] = a.frame[i + 1] / (a.windowAutocorr[i + 1] * a.frame[1]);
  }
}

// Octave-cost-weighted strength that decides which candidates a frame keeps.
double KeepValue(const CPraPitchCandidate& c, const PraPitchOptions& o) {
  return c.strength - o.octaveCost * std::log2(o.floor / c.frequency);
}

// Adds a peak as the next candidate or, with the frame full, in place of the
// weakest voiced one when the peak is stronger.
void PlaceCandidate(Analysis& a, CPraPitchFrame& frame, const CPraPitchCandidate& peak, int lag) {
  const int maxCandidates = a.options.maxCandidates;
  int place;
  if (frame.candidateCount < maxCandidates) {
    place = ++frame.candidateCount;
  } else {
    if (maxCandidates < 2) return;
    place = 2;
    double weakest = KeepValue(frame.candidates[2], a.options);
    for (int c = 3; c <= maxCandidates; ++c) {
      const double value = KeepValue(frame.candidates[static_cast<size_t>(c)], a.options);
      if (value < weakest) {
        weakest = value;
        place = c;
      }
    }
    if (KeepValue(peak, a.options) <= weakest) return;
  }
  frame.candidates[static_cast<size_t>(place)] = peak;
  a.lags[static_cast<size_t>(place)] = lag;
}

// Candidates of one frame from the peaks of a.r.
void FindCandidates(Analysis& a, CPraPitchFrame& frame) {
  const NUMvector<double>& r = a.r;
  const std::span<const double> positiveLags = r.all().subspan(a.brentMax + 1, a.brentMax);
  for (int i = 2; i < a.maxLag && i < a.brentMax; ++i) {
    if (!(r[i] > 0.5 * a.options.voicingThreshold && r[i] > r[i - 1] && r[i] >= r[i + 1])) {
      continue;
    }
    const double dr = 0.5 * (r[i + 1] - r[i - 1]);
    const double d2r = 2.0 * r[i] - r[i - 1] - r[i + 1];
    const double frequency = 1.0 / a.dx / (i + dr / d2r);
    double strength = NUMinterpolateSinc(positiveLags, 1.0 / a.dx / frequency, 30);
    if (strength > 1.0) strength = 1.0 / strength;
    PlaceCandidate(a, frame, CPraPitchCandidate(frequency, strength), i);
  }

  // Refine each peak on the sinc-interpolated autocorrelation of both signs
  // of lag, so that short lags have interpolation points on either side.
  const int offset = -a.brentMax - 1;  // position in r.all() minus lag
  for (int c = 2; c <= frame.candidateCount; ++c) {
    CPraPitchCandidate& candidate = frame.candidates[static_cast<size_t>(c)];
    if (!(candidate.frequency > 0.0)) continue;
    const NUMpeakInterpolation kind = candidate.frequency > 0.3 / a.dx
                                          ? NUMpeakInterpolation::kSinc700
                                          : NUMpeakInterpolation::kSinc70;
    double position = 0.0;
    double strength =
        NUMimproveMaximum(r.all(), a.lags[static_cast<size_t>(c)] - offset, kind, position);
    candidate.frequency = 1.0 / a.dx / (position + offset);
    if (strength > 1.0) strength = 1.0 / strength;
    candidate.strength = strength;
  }
}

// One frame: its intensity and candidates, the unvoiced one first.
void AnalyzeFrame(Analysis& a, double time, CPraPitchFrame& frame) {
  const double localPeak = CutFrame(a, static_cast<long>(std::floor(time / a.dx)));
  frame.intensity = localPeak > a.globalPeak ? 1.0 : localPeak / a.globalPeak;
  frame.SetCandidateCount(a.options.maxCandidates);
  frame.candidateCount = 1;
  frame.candidates[1] = CPraPitchCandidate(0.0, 0.0);
  if (localPeak == 0.0) return;
  NormalisedAutocorrelation(a);
  FindCandidates(a, frame);
}

// Weights of the path search; the two transition costs are already scaled to
// the time step.
struct PathCosts {
  double silenceThreshold;
  double voicingThreshold;
  double octaveCost;
  double octaveJump;     // per octave between voiced frames
  double voicingChange;  // between a voiced and an unvoiced frame
  double ceiling;
};

// How well candidate j suits its frame on its own: an unvoiced candidate by
// the voicing threshold, more so in a quiet frame; a voiced one by its
// strength, favouring higher frequencies a little.
double LocalScore(const CPraPitchFrame& frame, int j, const PathCosts& c) {
  const CPraPitchCandidate& candidate = frame.candidates[static_cast<size_t>(j)];
  if (candidate.frequency == 0.0 || candidate.frequency > c.ceiling) {
    const double quiet =
        c.silenceThreshold <= 0.0
            ? 0.0
            : 2.0 - frame.intensity / (c.silenceThreshold / (1.0 + c.voicingThreshold));
    return c.voicingThreshold + (quiet > 0.0 ? quiet : 0.0);
  }
  return candidate.strength - c.octaveCost * std::log2(c.ceiling / candidate.frequency);
}

// log2 of each candidate's frequency; NaN for a candidate that counts as
// unvoiced between frames.
void LogFrequencies(const CPraPitchFrame& frame, double ceiling, std::vector<double>& logs) {
  for (int j = 1; j <= frame.candidateCount; ++j) {
    const double f = frame.candidates[static_cast<size_t>(j)].frequency;
    logs[static_cast<size_t>(j)] =
        f <= 0.0 || f >= ceiling ? std::numeric_limits<double>::quiet_NaN() : std::log2(f);
  }
}

double TransitionCost(double fromLog, double toLog, const PathCosts& c) {
  const bool fromVoiced = !std::isnan(fromLog), toVoiced = !std::isnan(toLog);
  if (fromVoiced != toVoiced) return c.voicingChange;
  return toVoiced ? c.octaveJump * std::fabs(fromLog - toLog) : 0.0;
}

}  // namespace

std::unique_ptr<CPraPitch> CPraAutoCorrPDA::TrackPitch(const short* samples, int count,
                                                       double samplePeriod, double timeStep,
                                                       double floor, double ceiling) const {
  PraPitchOptions options;
  options.timeStep = timeStep;
  options.floor = floor;
  options.ceiling = ceiling;
  return AnalyzePitch(samples, count, samplePeriod, options);
}

std::unique_ptr<CPraPitch> CPraAutoCorrPDA::AnalyzePitch(const short* samples, int count,
                                                         double samplePeriod,
                                                         const PraPitchOptions& options) const {
  Analysis a;
  PraPitchOptions& o = a.options = options;
  const double dx = a.dx = samplePeriod;
  if ((!samples && count > 0) || count < 0 || !(dx > 0.0) || !(o.periodsPerWindow > 0.0) ||
      o.maxCandidates < 1) {
    ReportPitchError("Pitch analysis: invalid sound or parameters.");
    return nullptr;
  }
  const double duration = count * dx;
  const double minimumFloor = o.periodsPerWindow / duration;
  if (!(o.floor >= minimumFloor)) {
    ReportPitchError("For this Sound, the parameter 'minimum pitch'\nmay not be less than ",
                     std::setprecision(8), minimumFloor, " Hz.");
    return nullptr;
  }
  const double ratio = o.ceiling / o.floor;
  if (ratio > o.maxCandidates) o.maxCandidates = static_cast<int>(std::min(ratio, 1e6));
  if (o.timeStep <= 0.0) o.timeStep = o.periodsPerWindow / o.floor / 4.0;

  a.period = static_cast<int>(std::min(std::floor(1.0 / dx / o.floor), static_cast<double>(count)));
  a.halfPeriod = a.period / 2 + 1;
  a.ceiling = std::min(o.ceiling, 0.5 / dx);
  const double windowDuration = o.periodsPerWindow / o.floor;
  a.halfWindow = static_cast<int>(std::floor(windowDuration / dx)) / 2 - 1;
  if (a.halfWindow < 2) {
    ReportPitchError("Analysis window too short.");
    return nullptr;
  }
  a.windowLength = 2 * a.halfWindow;
  a.maxLag = std::min(a.windowLength,
                      static_cast<int>(std::floor(a.windowLength / o.periodsPerWindow)) + 2);

  // Frames centred in the recording; sample j lies at time j dx.
  const int frameCount = static_cast<int>(std::floor((duration - windowDuration) / o.timeStep)) + 1;
  const double firstFrameTime = 0.5 * (duration - dx - (frameCount - 1) * o.timeStep);
  auto track = std::make_unique<CPraPitch>(duration, frameCount, o.timeStep, firstFrameTime,
                                           o.floor, a.ceiling, o.maxCandidates);

  a.samples = samples;
  a.count = count;
  double mean = 0.0;
  for (int j = 0; j < count; ++j) mean += samples[j];
  mean /= count;
  for (int j = 0; j < count; ++j)
    a.globalPeak = std::max(a.globalPeak, std::fabs(samples[j] - mean));
  if (a.globalPeak == 0.0) return track;

  PrepareFrames(a);
  for (int k = 1; k <= frameCount; ++k) {
    AnalyzeFrame(a, track->GetFrameTime(k), track->frames[static_cast<size_t>(k)]);
  }
  FindBestPath(*track, o.silenceThreshold, o.voicingThreshold, o.octaveCost, o.octaveJumpCost,
               o.voicedUnvoicedCost, a.ceiling);
  return track;
}

void CPraAutoCorrPDA::FindBestPath(CPraPitch& track, double silenceThreshold,
                                   double voicingThreshold, double octaveCost,
                                   double octaveJumpCost, double voicedUnvoicedCost,
                                   double ceiling) const {
  track.ceiling = ceiling;
  const int frameCount = track.frameCount;
  if (frameCount < 1) return;
  const double stepCorrection = 0.01 / track.timeStep;
  const PathCosts costs{silenceThreshold,
                        voicingThreshold,
                        octaveCost,
                        octaveJumpCost * stepCorrection,
                        voicedUnvoicedCost * stepCorrection,
                        ceiling};
  int widest = 1;
  for (int i = 1; i <= frameCount; ++i) widest = std::max(widest, track.frames[i].candidateCount);

  // Best score of a path ending in each candidate, and the candidate of the
  // frame before on that path. A candidate whose every path scores NaN keeps
  // the first candidate as its predecessor, so the back-trace stays valid.
  NUMmatrix<float> score(1, frameCount, 1, widest);
  NUMmatrix<int> from(1, frameCount, 1, widest);
  from.Fill(1);
  std::vector<double> previousLog(static_cast<size_t>(widest) + 1);
  std::vector<double> currentLog(static_cast<size_t>(widest) + 1);
  const CPraPitchFrame& first = track.frames[1];
  for (int j = 1; j <= first.candidateCount; ++j) {
    score(1, j) = static_cast<float>(LocalScore(first, j, costs));
  }
  LogFrequencies(first, ceiling, previousLog);

  for (int i = 2; i <= frameCount; ++i) {
    const int previousCount = track.frames[static_cast<size_t>(i - 1)].candidateCount;
    const CPraPitchFrame& current = track.frames[static_cast<size_t>(i)];
    LogFrequencies(current, ceiling, currentLog);
    for (int j = 1; j <= current.candidateCount; ++j) {
      const double here = LocalScore(current, j, costs);
      double best = -10.0;
      for (int q = 1; q <= previousCount; ++q) {
        const double value = score(i - 1, q) -
                             TransitionCost(previousLog[static_cast<size_t>(q)],
                                            currentLog[static_cast<size_t>(j)], costs) +
                             here;
        if (value > best) {
          best = value;
          from(i, j) = q;
        }
      }
      score(i, j) = static_cast<float>(best);
    }
    std::swap(previousLog, currentLog);
  }

  // Back-trace from the best end, moving each chosen candidate to place 1.
  const CPraPitchFrame& last = track.frames[static_cast<size_t>(frameCount)];
  int place = 1;
  for (int j = 2; j <= last.candidateCount; ++j) {
    if (score(frameCount, j) > score(frameCount, place)) place = j;
  }
  for (int i = frameCount; i >= 1; --i) {
    CPraPitchFrame& frame = track.frames[static_cast<size_t>(i)];
    std::swap(frame.candidates[1], frame.candidates[static_cast<size_t>(place)]);
    place = from(i, place);
  }
}

bool CPraAutoCorrPDA::EstimateVoicedRange(const CPraPitch& track, double& low, double& high,
                                          int& voicedCount) const {
  std::vector<double> pitches;
  for (int k = 1; k <= track.frameCount; ++k) {
    const double f = track.GetChosenFrequency(k);
    if (f > 0.0 && !track.IsUnvoiced(f)) pitches.push_back(f);
  }
  std::sort(pitches.begin(), pitches.end());
  const int c = static_cast<int>(pitches.size());
  voicedCount = c;
  low = high = 0.0;
  if (c == 0) return false;

  bool cutLow = false;
  low = pitches[0];
  for (int i = c / 4; i >= 1; --i) {
    if (pitches[i] - pitches[i - 1] > 60.0) {
      low = pitches[i];
      cutLow = true;
      break;
    }
  }
  for (int i = 3 * c / 4 + 1; i < c; ++i) {
    if (pitches[i] - pitches[i - 1] > 50.0) {
      high = pitches[i - 1];
      return true;
    }
  }
  high = pitches[c - 1];
  return cutLow;
}
