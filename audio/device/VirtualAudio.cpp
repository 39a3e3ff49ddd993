/*
 * Simulates a microphone and a loudspeaker in memory, working out the passing of time from a
 * steady clock when a stream is called instead of running a thread. The test functions and the
 * streams share one State and hold its mutex while using it. Capture streams turn elapsed time or
 * released steps into a position in the source samples; playback streams turn elapsed time into
 * samples moved from their queue to the played log. Source and pacing are looked up afresh, so a
 * change reaches streams already open.
 */
#include "audio/device/VirtualAudio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/Wave.h"

namespace wavedev {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct State {
  std::mutex mutex;
  std::condition_variable changed;  // step, stall, loss: wakes waiting reads
  Clock::time_point epoch = Clock::now();

  VirtualAudio::CaptureSource capture;
  uint64_t captureGeneration = 0;  // bumped by SetCapture: streams restart the source
  // Total released by Step, counted from the source's first sample and shared by all capture
  // streams.
  size_t stepped = 0;
  size_t delivered = 0;
  bool stalled = false;
  bool lost = false;
  bool refuseCapture = false;
  bool refusePlayback = false;

  VirtualAudio::Pacing playbackPacing = VirtualAudio::Pacing::kRealTime;
  double playbackSpeedUp = 1.0;
  std::vector<VirtualAudio::PlayedSound> played;

  bool volumePresent = true;
  long volume = 50;
  long volumeMax = 100;

  // Reads epoch, which Reset moves, so the mutex must be held.
  double Now() const { return Seconds(Clock::now() - epoch).count(); }
};

State& Get() {
  static State state;
  return state;
}

// Any rate above zero will do; zero would end up as a divisor in NextSample.
bool Supported(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.wBitsPerSample == 16 && f.nBlockAlign == 2 &&
         f.nSamplesPerSec > 0;
}

// What opening a stream of this format gives when the test refuses it or not.
int OpenStatus(bool refused, const WAVEFORMATEX& format) {
  // Refusal is checked first, so a refused device gives kUnavailable even for a format it could
  // not take.
  if (refused) return kUnavailable;
  return Supported(format) ? kOk : kBadFormat;
}

// Samples per second of clock time: 22050 Hz with kFast and speedUp 4 gives 88200. The floor of
// 1e-6 keeps the result above zero for NextSample's division.
double Rate(VirtualAudio::Pacing pacing, double speedUp, unsigned sampleRate) {
  return sampleRate * (pacing == VirtualAudio::Pacing::kRealTime ? 1.0 : std::max(speedUp, 1e-6));
}

class VirtualCapture : public CaptureStream {
 public:
  explicit VirtualCapture(unsigned rate) : m_rate(rate) {}

  int Start() override {
    State& s = Get();
    std::lock_guard lock(s.mutex);
    if (s.lost) return kLost;
    // Must come before the position is saved below, which would otherwise belong to the old
    // source.
    Follow(s);
    m_started = true;
    m_startSeconds = s.Now();
    m_startPosition = m_position;
    return kOk;
  }

  long Read(uint8_t* to, size_t bytes, int timeoutMs) override {
    State& s = Get();
    std::unique_lock lock(s.mutex);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      Follow(s);
      // Reaching loseAfter sets the shared flag, so other capture streams are lost too until
      // SetCapture or Reset clears it. Returning here also keeps loseAfter - m_position below from
      // wrapping.
      if (s.lost || m_position >= s.capture.loseAfter) {
        s.lost = true;
        return kLost;
      }
      // A stall holds sound back without stopping the clock, so what piled up can be read once it
      // ends.
      const size_t ready = s.stalled ? 0 : Released(s) - m_position;
      if (ready > 0) {
        // With loseAfter 1000, position 900 and 300 samples ready, a large enough read gets 100
        // and the next one returns kLost.
        const size_t n = std::min({ready, bytes / 2, s.capture.loseAfter - m_position});
        for (size_t i = 0; i < n; ++i) {
          const size_t at = m_position + i;
          const int16_t v = at < s.capture.samples.size() ? s.capture.samples[at] : 0;
          std::memcpy(to + 2 * i, &v, 2);
        }
        m_position += n;
        s.delivered += n;
        return static_cast<long>(2 * n);
      }
      if (Clock::now() >= deadline) return 0;
      // Waiting releases the mutex, so the test functions can change the state meanwhile. The loop
      // then works everything out again, which also covers spurious wakeups.
      s.changed.wait_until(lock, std::min(deadline, NextSample(s)));
    }
  }

  int Stop() override {
    State& s = Get();
    std::lock_guard lock(s.mutex);
    Follow(s);
    // Has to precede clearing m_started, because Released gives just m_position for a stopped
    // stream and nothing would be dropped.
    m_position = std::max(m_position, Released(s));  // what was captured is dropped
    m_started = false;
    return kOk;
  }

 private:
  // A new source starts from its first sample.
  void Follow(const State& s) {
    // A started stream stays started and goes on with the new source. Its start time is taken
    // again because Reset also moves the epoch that the old one was measured from.
    if (m_generation == s.captureGeneration) return;
    m_generation = s.captureGeneration;
    m_position = m_startPosition = 0;
    m_startSeconds = s.Now();
  }

  // Samples the microphone has heard so far.
  size_t Released(const State& s) const {
    // The result must not fall below m_position, since Read subtracts the two as unsigned values.
    if (!m_started) return m_position;
    if (s.capture.pacing == VirtualAudio::Pacing::kStep) return std::max(m_position, s.stepped);
    // Counted from the start and not added up per call, so rounding down does not accumulate: at
    // 22050 Hz, 10 ms gives 220 (from 220.5) and 20 ms gives 441.
    const double heard = (s.Now() - m_startSeconds) * Rate(s.capture.pacing, s.capture.speedUp, m_rate);
    return m_startPosition + static_cast<size_t>(heard);
  }

  Clock::time_point NextSample(const State& s) const {
    // No time can be foretold here; Read takes the earlier of this and its deadline, and a
    // notification can end the wait sooner.
    if (!m_started || s.capture.pacing == VirtualAudio::Pacing::kStep) return Clock::time_point::max();
    const double at = m_startSeconds + (m_position - m_startPosition + 1) /
                                           Rate(s.capture.pacing, s.capture.speedUp, m_rate);
    return s.epoch + std::chrono::duration_cast<Clock::duration>(Seconds(at));
  }

  unsigned m_rate;
  uint64_t m_generation = 0;
  bool m_started = false;
  size_t m_position = 0;
  size_t m_startPosition = 0;
  double m_startSeconds = 0.0;
};

class VirtualPlayback : public PlaybackStream {
 public:
  explicit VirtualPlayback(unsigned rate) : m_rate(rate) {}

  long Write(const uint8_t* from, size_t bytes, int timeoutMs) override {
    State& s = Get();
    std::unique_lock lock(s.mutex);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Advance(s);
    // Nothing signals that sound has left the queue, so this polls, giving up the mutex for 1 ms
    // at a time before Advance makes room.
    while (m_queued.size() >= Capacity(s) && Clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      Advance(s);
    }
    // A lowered playback speed can leave more queued than the capacity now allows; the inner min
    // then makes the room 0 where the subtraction would wrap.
    const size_t n = std::min(bytes / 2, Capacity(s) - std::min(Capacity(s), m_queued.size()));
    if (n == 0) return 0;
    // A stretch stays open across writes until Stop, or until Pending finds the queue empty; the
    // next write then starts a new log entry.
    if (m_block < 0) {
      s.played.push_back({s.Now(), s.Now(), {}});
      m_block = static_cast<long>(s.played.size()) - 1;
    }
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      std::memcpy(&v, from + 2 * i, 2);
      m_queued.push_back(v);
    }
    return static_cast<long>(2 * n);
  }

  long Pending() override {
    State& s = Get();
    std::lock_guard lock(s.mutex);
    Advance(s);
    if (m_queued.empty()) m_block = -1;  // the sound has ended
    return static_cast<long>(m_queued.size());
  }

  int Stop() override {
    State& s = Get();
    std::lock_guard lock(s.mutex);
    // Logs what was heard up to now before the rest is thrown away.
    Advance(s);
    m_queued.clear();
    m_block = -1;
    return kOk;
  }

 private:
  // Room for 100 ms of sound at the playback pace.
  size_t Capacity(const State& s) const {
    // 2206 samples at 22050 Hz in real time; the extra one leaves room even at a tiny pace.
    return static_cast<size_t>(0.1 * Rate(s.playbackPacing, s.playbackSpeedUp, m_rate)) + 1;
  }

  // Moves what the loudspeaker has played since the last call into the log.
  void Advance(State& s) {
    const double now = s.Now();
    // Idle time earns no credit, so sound queued after a pause is paced from its own write. The
    // upper bound matters because Reset can empty the log while m_block still points into it.
    if (m_queued.empty() || m_block < 0 || m_block >= static_cast<long>(s.played.size())) {
      m_lastSeconds = now;
      m_credit = 0.0;
      return;
    }
    // 10 ms at 22050 Hz earns 220.5: 220 samples move and 0.5 is carried, so the next 10 ms moves
    // 221.
    m_credit += std::max(0.0, now - m_lastSeconds) * Rate(s.playbackPacing, s.playbackSpeedUp, m_rate);
    m_lastSeconds = now;
    const size_t n = std::min(static_cast<size_t>(m_credit), m_queued.size());
    m_credit -= static_cast<double>(n);
    VirtualAudio::PlayedSound& block = s.played[m_block];
    block.samples.insert(block.samples.end(), m_queued.begin(), m_queued.begin() + n);
    block.endSeconds = now;
    m_queued.erase(m_queued.begin(), m_queued.begin() + n);
  }

  unsigned m_rate;
  std::deque<int16_t> m_queued;
  long m_block = -1;  // index of the stretch being played, -1 when idle
  double m_lastSeconds = 0.0;
  double m_credit = 0.0;
};

}  // namespace

void VirtualAudio::Reset() {
  State& s = Get();
  {
    std::lock_guard lock(s.mutex);
    s.capture = CaptureSource{};
    ++s.captureGeneration;
    s.stepped = s.delivered = 0;
    s.stalled = s.lost = s.refuseCapture = s.refusePlayback = false;
    s.playbackPacing = Pacing::kRealTime;
    s.playbackSpeedUp = 1.0;
    s.played.clear();
    s.volumePresent = true;
    s.volume = 50;
    s.volumeMax = 100;
    s.epoch = Clock::now();
  }
  s.changed.notify_all();
}

// Clears a loss and the step count, but a stall, the delivered total and the refusals to open
// carry over.
void VirtualAudio::SetCapture(CaptureSource source) {
  State& s = Get();
  {
    std::lock_guard lock(s.mutex);
    s.capture = std::move(source);
    ++s.captureGeneration;
    s.stepped = 0;
    s.lost = false;
  }
  s.changed.notify_all();
}

// On failure the current source stays in place. The file's sample rate is not kept: samples are
// released at the rate of the stream that reads them.
bool VirtualAudio::SetCaptureFromWav(const std::wstring& path, Pacing pacing, double speedUp) {
  CWave wave;
  try {
    wave.Load(path);
  } catch (const CFileException&) {
    return false;
  }
  if (!Supported(wave.GetFormat())) return false;
  CaptureSource source;
  source.samples.resize(wave.GetNumOfSamples() / 2);
  if (!source.samples.empty()) std::memcpy(source.samples.data(), wave.GetBuffer(), 2 * source.samples.size());
  source.pacing = pacing;
  source.speedUp = speedUp;
  SetCapture(std::move(source));
  return true;
}

void VirtualAudio::Step(size_t samples) {
  State& s = Get();
  {
    std::lock_guard lock(s.mutex);
    s.stepped += samples;
  }
  s.changed.notify_all();
}

void VirtualAudio::SetStalled(bool stalled) {
  State& s = Get();
  {
    std::lock_guard lock(s.mutex);
    s.stalled = stalled;
  }
  s.changed.notify_all();
}

// Streams can still be opened afterwards; their Start and Read report the loss.
void VirtualAudio::LoseCapture() {
  State& s = Get();
  {
    std::lock_guard lock(s.mutex);
    s.lost = true;
  }
  s.changed.notify_all();
}

// Consulted only when opening, so streams already open carry on and no waiting read needs waking.
void VirtualAudio::RefuseOpen(bool capture, bool playback) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  s.refuseCapture = capture;
  s.refusePlayback = playback;
}

// Open streams count the time since their last Advance at the new rate.
void VirtualAudio::SetPlaybackPacing(Pacing pacing, double speedUp) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  s.playbackPacing = pacing;
  s.playbackSpeedUp = speedUp;
}

size_t VirtualAudio::CaptureDelivered() {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  return s.delivered;
}

// Holds sound only up to the playback stream's last Write, Pending or Stop, as those calls move it
// into the log.
std::vector<VirtualAudio::PlayedSound> VirtualAudio::Played() {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  return s.played;
}

// max must not be negative, as SetCaptureVolume clamps to 0..max: with max 100, a request for 150
// stores 100.
void VirtualAudio::SetCaptureVolumeControl(bool present, long value, long max) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  s.volumePresent = present;
  s.volume = value;
  s.volumeMax = max;
}

std::unique_ptr<CaptureStream> VirtualAudio::OpenCapture(const WAVEFORMATEX& format, int& status) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  status = OpenStatus(s.refuseCapture, format);
  if (status != kOk) return nullptr;
  return std::make_unique<VirtualCapture>(format.nSamplesPerSec);
}

std::unique_ptr<PlaybackStream> VirtualAudio::OpenPlayback(const WAVEFORMATEX& format, int& status) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  status = OpenStatus(s.refusePlayback, format);
  if (status != kOk) return nullptr;
  return std::make_unique<VirtualPlayback>(format.nSamplesPerSec);
}

bool VirtualAudio::GetCaptureVolume(long& value, long& max) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  if (!s.volumePresent) return false;
  value = s.volume;
  max = s.volumeMax;
  return true;
}

bool VirtualAudio::SetCaptureVolume(long value) {
  State& s = Get();
  std::lock_guard lock(s.mutex);
  if (!s.volumePresent) return false;
  s.volume = std::clamp(value, 0L, s.volumeMax);
  return true;
}

}  // namespace wavedev
