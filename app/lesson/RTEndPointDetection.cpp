#include "app/lesson/RTEndPointDetection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <utility>

#include "app/lesson/UserPref.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/SampleRate.h"

namespace {

constexpr int kWindow = 352;
constexpr int kStep = 220;
constexpr int kRingSize = 15;
constexpr int kRecalibrationSamples = 132300;  // six seconds
constexpr size_t kRecycleStride = 20;          // buffers between recycle-end updates
constexpr int kLoudPeak = 8000;
constexpr int kFairPeak = 4000;
constexpr unsigned kQuietAfterLoud = 200;   // windows below kFairPeak that end a loud take
constexpr unsigned kWaitForLoud = 1000;     // windows without a loud one that end the pass
constexpr unsigned kMinLimitWindows = 3000;

// The calibration when the preference file gives none.
constexpr double kGainReplacement = 7.0;
constexpr double kSignalReplacement = 200.0;
constexpr double kNoiseReplacement = 1000.0;

int16_t Scale(int16_t sample, double factor) {
  return static_cast<int16_t>(std::clamp(std::trunc(sample * factor), -32768.0, 32767.0));
}

// A window's first sample, and the window's number in the pass.
struct WindowPosition {
  CGuardedBufferVectorIterator at;
  unsigned window = 0;
};

// Positions of the last kRingSize windows tagged RESET or SILENCE.
class PositionRing {
 public:
  explicit PositionRing(const WindowPosition& at) { m_positions.fill(at); }
  void Push(const WindowPosition& at) {
    m_positions[m_oldest] = at;
    m_oldest = (m_oldest + 1) % kRingSize;
  }
  const WindowPosition& Oldest() const { return m_positions[m_oldest]; }

 private:
  std::array<WindowPosition, kRingSize> m_positions;
  int m_oldest = 0;
};

}  // namespace

CRTEndPointDetection::CRTEndPointDetection() { LoadLevels(); }

// The session's destructor stops the recogniser.
CRTEndPointDetection::~CRTEndPointDetection() = default;

int CRTEndPointDetection::InitDetection(CGuardedBufferVector* queue, int mode) {
  std::lock_guard level(m_levelLock);
  m_pEndpointer.reset();
  m_pIterator.reset();
  m_popping = false;
  if (m_maxPauseMs == 0) m_maxPauseMs = mode != 0 ? 900 : 600;
  m_pEndpointer.reset(new (std::nothrow) endpointer(pemu::kSampleRate, kWindow, kStep, 1000, 100, 300, 1.8,
                                                    180.0, 160.0, 2000.0, 0.31, 6, 50, 50, 30, 40,
                                                    60, 50, 600, 300, 1, 2.5, 0.2));
  if (!m_pEndpointer) return -1;
  m_pBufferVector = queue;
  if (!queue) return -2;
  m_stop = false;
  m_samplesSinceCalibration = 0;
  m_windowCount = 0;
  m_beforeTake = Calibration{{m_gain, m_signalLevel, m_noiseLevel}, m_analyzer};
  m_sound.Clear();
  m_utteranceFrames.reset();
  m_unstored.reset();
  return 0;
}

bool CRTEndPointDetection::TakeNewReader() {
  m_pIterator.reset();
  if (!m_pBufferVector) return false;
  m_pIterator.reset(m_pBufferVector->GetIterator());
  return m_pIterator && m_pIterator->Valid();
}

void CRTEndPointDetection::ReleaseReader() { m_pIterator.reset(); }

bool CRTEndPointDetection::DetectEndPoints(CGuardedBufferVectorIterator& begin,
                                           CGuardedBufferVectorIterator& end) {
  begin.Invalidate();
  end.Invalidate();
  m_windowCount = 0;
  if (!m_pEndpointer || !m_pIterator || !m_pIterator->Valid()) return false;
  size_t firstFrame;  // the take's frame of the pass's first window
  {
    std::lock_guard level(m_levelLock);
    firstFrame = m_sound.FrameCount();
    m_utteranceFrames.reset();
    // A stop's recalibration from now on waits for the pass end; one before
    // it has set m_stop, which the pass reads below.
    m_passRunning = true;
    m_pEndpointer->initendpoint();
    m_pEndpointer->SetMaxiPause(m_maxPauseMs);
    ApplyLevels();
  }

  CGuardedBufferVectorIterator& reader = *m_pIterator;
  size_t recycleIndex = reader.GetGlobalIndex() > 0 ? reader.GetGlobalIndex() - 1 : 0;
  const CGuardedBufferVectorIterator passStart = reader;
  CGuardedBufferVectorIterator next = reader;         // where the next window starts
  CGuardedBufferVectorIterator windowStart = reader;  // first sample of the current window
  PositionRing ring({reader, 0});
  const auto maxWin = static_cast<unsigned>(std::clamp(m_maxSeconds * 100, 0.0, 1e9));
  const unsigned limit = std::max(maxWin, kMinLimitWindows);
  m_speech.EnsureRecognizer();

  unsigned w = 0, mark = 0, quiet = 0;
  unsigned beginWindow = 0, endWindow = 0, window = 0;  // of begin, end and windowStart
  bool inUtterance = false, loud = false;
  int16_t samples[kWindow];
  int16_t scaled[kWindow];
  for (bool done = m_stop; !done;) {
    reader = next;
    int read = 0;
    for (; read < kWindow && reader.GetNextData(samples[read]); ++read) {
      if (read == 0) {
        windowStart = reader;
        window = w;
      }
      if (read == kStep - 1) next = reader;
    }
    if (read < kWindow) break;  // the recording has stopped
    m_speech.StreamAudio(samples, kStep * sizeof(int16_t));

    bool recalibrate = false;
    {
      std::lock_guard level(m_levelLock);
      m_samplesSinceCalibration += kStep;
      // The analyser measures the window's first kStep samples: the frame.
      const bool popping = m_analyzer.AnalyzeFrames(samples, kWindow) != 0;
      if (popping) m_popping = true;
      m_sound.AddFrame(TakeSound::IsSoundFrame(samples, kStep, popping));
      if (m_samplesSinceCalibration > kRecalibrationSamples && !inUtterance) {
        recalibrate = true;
        m_samplesSinceCalibration = 0;
      }
    }
    if (recalibrate) Recalibrate(false);  // it takes the level lock itself
    EPTAG tag;
    int16_t peak = 0;
    {
      std::lock_guard level(m_levelLock);
      const double factor = m_analyzer.ampFactor;
      for (int i = 0; i < kWindow; ++i) {
        scaled[i] = Scale(samples[i], factor);
        peak = std::max<int16_t>(peak, scaled[i] == -32768 ? 32767 : std::abs(scaled[i]));
      }
      tag = m_pEndpointer->getendpoint(scaled);
      m_lastPeak = peak;
    }

    bool ended = false;
    switch (tag) {
      case RESET:
      case SILENCE:
        ring.Push({windowStart, window});
        begin = ring.Oldest().at;
        beginWindow = ring.Oldest().window;
        end.Invalidate();
        mark = w;
        if (reader.GetGlobalIndex() > recycleIndex) {
          // The recorder may reuse the buffers before both the index and
          // the utterance's begin.
          m_pBufferVector->SetRecycleEnd(0, std::min(recycleIndex, begin.GetGlobalIndex()));
          recycleIndex += kRecycleStride;
        }
        inUtterance = false;
        {
          std::lock_guard level(m_levelLock);
          m_pEndpointer->SetMaxiPause(m_maxPauseMs);
        }
        break;
      case INUTT: inUtterance = true; break;
      case MAYBEEND:
        end = windowStart;
        endWindow = window;
        break;
      case ENDOFUTT: ended = true; break;
      case NOTEND: end.Invalidate(); break;
      default: break;
    }
    if (w - mark > maxWin || w > limit) ended = true;
    if (peak >= kLoudPeak) {
      loud = true;
      quiet = 0;
    } else {
      ++quiet;
      if (peak >= kFairPeak) quiet = 0;
      if (loud && quiet > kQuietAfterLoud) ended = true;
      if (!loud && w > kWaitForLoud) {
        m_speech.ClearRecognizedText();
        ended = true;
      }
    }
    m_windowCount = ++w;
    done = ended || m_stop;
  }

  m_speech.FinishPass();
  if (inUtterance) {
    if (!end.Valid()) {
      end = windowStart;
      endWindow = window;
    }
    if (mark < 10) {
      begin = passStart;
      beginWindow = 0;
    }
  }
  bool takeEndDue;
  {
    std::lock_guard level(m_levelLock);
    m_passRunning = false;
    takeEndDue = std::exchange(m_takeEndDue, false);
    if (inUtterance) m_utteranceFrames.emplace(firstFrame + beginWindow, firstFrame + endWindow);
  }
  SettleTake();
  if (takeEndDue) Recalibrate(true);
  return inUtterance;
}

void CRTEndPointDetection::ApplyLevels() {
  m_analyzer.ampFactor = static_cast<float>(m_gain);
  if (m_pEndpointer) m_pEndpointer->SetSignalAndNoise(m_gain * m_signalLevel, m_gain * m_noiseLevel);
}

// The levels change under the level lock; the preference file is written
// after it has been let go, so that neither the status poll nor the pass
// waits for the disk.
//
// A take without sound (a muted or missing microphone, a click or a pop in
// it or not: TakeSound) is dropped ungraded, and its levels would say
// nothing of the learner's room: a noise level of 0 makes the end-pointer
// take speech as beginning at once and the gain grows to its largest. Such
// a take leaves the calibration, the histogram and the file as it found
// them; a recalibration during it is applied for the rest of the take, as
// any other, but stored only once the take has been heard. Every other take calibrates, however quiet: a learner
// who moved back from the microphone must still be heard.
//
// Whether the take is silent is known only once its last window has been
// read, and a stop lets the pass finish the window it reads: the stop's
// recalibration runs at the pass end, on the record thread.
void CRTEndPointDetection::RecalibrateLevels() {
  {
    std::lock_guard level(m_levelLock);
    if (m_passRunning) {
      m_takeEndDue = true;
      return;
    }
  }
  Recalibrate(true);
}

void CRTEndPointDetection::Recalibrate(bool takeEnds) {
  std::optional<Levels> measured;
  uint64_t generation;
  {
    std::lock_guard level(m_levelLock);
    if (takeEnds && TakeIsSilent()) {
      RestoreTakeStart();
      return;
    }
    measured = MeasureLevels();
    if (measured) SetLevels(*measured);
    m_analyzer.HalveCounts();
    generation = ++m_calibrationGeneration;
    if (measured && TakeIsSilent()) {
      m_unstored = PendingStore{*measured, generation};
      return;
    }
  }
  // Without frames the stored levels are taken again, and written back.
  const Levels levels = measured ? *measured : ReadStoredLevels();
  if (!measured) {
    std::lock_guard level(m_levelLock);
    if (generation == m_calibrationGeneration) SetLevels(levels);
  }
  StoreLevels(levels, generation);
}

void CRTEndPointDetection::SettleTake() {
  std::optional<PendingStore> store;
  {
    std::lock_guard level(m_levelLock);
    if (TakeIsSilent()) {
      RestoreTakeStart();
      return;
    }
    store.swap(m_unstored);
  }
  if (store) StoreLevels(store->levels, store->generation);
}

void CRTEndPointDetection::RestoreTakeStart() {
  if (m_unstored || m_analyzer.frameCount != m_beforeTake->analyzer.frameCount) {
    pemu::DiagError() << "CRTEndPointDetection: the take held no sound, the calibration is kept\n";
  }
  m_unstored.reset();
  m_analyzer = m_beforeTake->analyzer;
  SetLevels(m_beforeTake->levels);
}

bool CRTEndPointDetection::HeardSound() const {
  std::lock_guard level(m_levelLock);
  return m_sound.Heard();
}

bool CRTEndPointDetection::UtteranceHeardSound() const {
  std::lock_guard level(m_levelLock);
  return m_utteranceFrames && m_sound.HeardIn(m_utteranceFrames->first, m_utteranceFrames->second);
}

std::optional<CRTEndPointDetection::Levels> CRTEndPointDetection::MeasureLevels() const {
  // Without frames both percentiles are -1.
  const int16_t p95 = m_analyzer.GetLevelPercentile(95), p15 = m_analyzer.GetLevelPercentile(15);
  if (p95 < 0 || p15 < 0) return std::nullopt;
  double gain = m_analyzer.maxGain;
  if (p15 > 0) gain = std::min(gain, static_cast<double>(m_analyzer.noiseTarget) / p15);
  if (p95 > 0) gain = std::min(gain, static_cast<double>(m_analyzer.signalTarget) / p95);
  return Levels{static_cast<float>(gain), static_cast<double>(p95), static_cast<double>(p15)};
}

void CRTEndPointDetection::SetLevels(const Levels& levels) {
  m_gain = levels.gain;
  m_signalLevel = levels.signal;
  m_noiseLevel = levels.noise;
  ApplyLevels();
}

void CRTEndPointDetection::StoreLevels(const Levels& levels, uint64_t generation) {
  auto file = LockUserPref();
  if (generation < m_storedGeneration) return;  // a later calibration is stored already
  m_storedGeneration = generation;
  InitUserPrefFile(kUserPrefFileName);
  WriteUserPref(kUserPrefFileName, {{0, static_cast<float>(levels.gain)},
                                    {1, static_cast<float>(levels.signal)},
                                    {2, static_cast<float>(levels.noise)}});
}

CRTEndPointDetection::Levels CRTEndPointDetection::ReadStoredLevels() {
  auto file = LockUserPref();
  InitUserPrefFile(kUserPrefFileName);
  const auto Read = [](int index, double replacement) {
    const double value = ReadUserPref(kUserPrefFileName, index);
    return value > 0 ? value : replacement;
  };
  return {Read(0, kGainReplacement), Read(1, kSignalReplacement), Read(2, kNoiseReplacement)};
}

void CRTEndPointDetection::LoadLevels() {
  const Levels levels = ReadStoredLevels();
  std::lock_guard level(m_levelLock);
  m_gain = levels.gain;
  m_signalLevel = levels.signal;
  m_noiseLevel = levels.noise;
}

CRTEndPointDetection::Levels CRTEndPointDetection::GetLevels() const {
  std::lock_guard level(m_levelLock);
  return {m_gain, m_signalLevel, m_noiseLevel};
}

double CRTEndPointDetection::GetAmpFactor() const {
  std::lock_guard level(m_levelLock);
  return m_analyzer.ampFactor;
}

bool CRTEndPointDetection::IsWaitingForSpeech() const {
  std::lock_guard level(m_levelLock);
  return m_pEndpointer && m_pEndpointer->getepstate() == "INSIL";
}
