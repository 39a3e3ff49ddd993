#include "app/lesson/KVRecorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <system_error>

#include "app/lesson/FileManager.h"
#include "app/lesson/MicrophoneVolume.h"
#include "audio/Wave.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/files/AtomicFile.h"
#include "platform/notifier/Notifier.h"
#include "platform/soundsettings/SoundSettings.h"

namespace {

constexpr UINT kBufferBytes = 4096;
constexpr int32_t kInitialSamples = 262144;
constexpr int32_t kGainBlock = 220;
constexpr float kGainTarget = 13106.8f;  // 0.4 of full scale
constexpr double kLoudLevel = 0.99;
constexpr double kQuietTakeLevel = 0.95;
constexpr int kWaitingVolumeSteps = 3;

constexpr const char* kMicrophoneText =
    "Failed to detect your microphone. \nPlease click 'OK' to change the microphone settings.";
constexpr const char* kThreadText = "NULL pParam in KVRecorder::AutoRecrod()";
constexpr const char* kNoReaderText = "GetNewIterator() failed in KVRecorder::AutoRecord()";

// Shared by every recorder of the process.
std::atomic<bool> g_microphoneCheckDue{true};
std::atomic<float> g_smoothedLevel{0.0f};

int64_t SteadySeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// The bytes CWave::Save writes, made in memory.
std::string WavBytes(const CWave& wave, const std::wstring& name) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  if (!file) throw std::bad_alloc();
  try {
    wave.Save(file, name);
  } catch (...) {
    std::fclose(file);
    std::free(data);
    throw;
  }
  std::fclose(file);
  std::string bytes(data, size);
  std::free(data);
  return bytes;
}

}  // namespace

KVRecorder::KVRecorder() : KVRecorder(SteadySeconds) {}

KVRecorder::KVRecorder(SecondsClock clock) : m_clock(std::move(clock)), m_samples(kInitialSamples) {
  m_cacheFolder = GetCacheFolder();
  if (!m_cacheFolder.empty()) m_lastSavedPath = m_cacheFolder + L"KivoAutoRecord.wav";
  if (g_microphoneCheckDue.exchange(false) && OpenDevice() != 0) ShowFailure(Failure::kMicrophone);
}

KVRecorder::~KVRecorder() {
  {
    std::lock_guard control(m_controlMutex);
    if (m_takeRunning) StopTake();
  }
  if (m_thread.joinable()) m_thread.join();
}

void KVRecorder::ScheduleMicrophoneCheck() { g_microphoneCheckDue = true; }

std::wstring KVRecorder::GetCacheFolder() {
  static const CacheFolderBoxes boxes{
      .notFound = "Error: KVRecorder::KVRecorder():  SHGetFolderPath() failed.",
      .cannotCreate = "Error: KVRecorder::KVRecorder(): Cannot create cache folder =<",
      .cannotCreateEnd = ">"};
  return pemu::Utf8ToWide(FindCacheFolder(boxes));
}

void KVRecorder::ShowFailure(Failure failure) {
  switch (failure) {
    case Failure::kNone: return;
    case Failure::kMicrophone:
      pemu::ShowMessageBox({.text = kMicrophoneText, .icon = pemu::BoxIcon::kError});
      pemu::OpenSoundSettings(pemu::SoundSettingsPage::kRecording);
      return;
    case Failure::kThread:
      pemu::ShowMessageBox({.text = kThreadText, .icon = pemu::BoxIcon::kError});
      return;
    case Failure::kNoReader:
      pemu::ShowMessageBox({.text = kNoReaderText, .icon = pemu::BoxIcon::kError});
      return;
  }
}

int KVRecorder::OpenDevice() {
  std::lock_guard device(m_deviceMutex);
  return m_waveIn.Open();
}

// Start and stop.

bool KVRecorder::StartAutoRecord(uint32_t wordCount, int32_t maxPauseMs) {
  Failure failure = Failure::kNone;
  {
    std::lock_guard control(m_controlMutex);
    if (TakeIsRunning()) {
      m_detection.BeginTakeStreaming(false);
      return true;
    }
    if (m_thread.joinable()) m_thread.join();  // a stopped or finished take
    m_detection.BeginTakeStreaming(true);
    bool recording = OpenDevice() == 0;
    if (recording) {
      m_state = kAutoRecordIdle;
      m_maxLevel = 0.0;
      m_loudPollCount = 0;
      std::lock_guard device(m_deviceMutex);
      recording = m_waveIn.Record(kBufferBytes);
    }
    if (!recording) {
      failure = Failure::kMicrophone;
    } else {
      const int mode = wordCount < 3 ? 0 : wordCount < 8 ? 1 : 2;
      m_detection.SetMaxPauseMs(maxPauseMs);
      m_detection.InitDetection(&m_waveIn.GetBufferVector(), mode);
      m_recordingStarted = true;
      m_stopRequested = false;
      m_takeStartTime = m_clock();
      m_lastEventTime = m_takeStartTime - 3600;
      if (!LaunchThread()) {
        StopTake();
        failure = Failure::kThread;
      }
    }
  }
  ShowFailure(failure);
  return failure == Failure::kNone;
}

// Starts the record thread and waits until it holds the take, so that a
// hand-over after the start always gets this take.
bool KVRecorder::LaunchThread() {
  {
    std::lock_guard lock(m_threadMutex);
    m_threadHoldsTake = false;
  }
  m_takeRunning = true;
  try {
    m_thread = std::thread(&KVRecorder::AutoRecord, this);
  } catch (const std::system_error&) {
    m_takeRunning = false;
    return false;
  }
  std::unique_lock lock(m_threadMutex);
  m_threadChanged.wait(lock, [this] { return m_threadHoldsTake; });
  return true;
}

void KVRecorder::StopAutoRecord() {
  std::lock_guard control(m_controlMutex);
  StopTake();
}

void KVRecorder::StopTake() {
  if (m_stopRequested) return;
  m_stopRequested = true;
  m_detection.Stop();
  {
    // Wakes a record thread waiting for sound from a microphone that gives none.
    std::lock_guard device(m_deviceMutex);
    m_waveIn.Stop();
  }
  // Runs at the pass end when a pass still reads its last window.
  m_detection.RecalibrateLevels();
  m_state = kAutoRecordIdle;
}

std::unique_lock<std::recursive_mutex> KVRecorder::TakeOver() {
  StopAutoRecord();
  return std::unique_lock<std::recursive_mutex>(m_lock);
}

// The record thread.

void KVRecorder::AutoRecord() {
  Failure failure;
  {
    std::lock_guard take(m_lock);
    m_state = kAutoRecordRecording;
    m_sampleCount = 0;
    m_detection.SetMaxSeconds(m_maxSeconds);
    {
      std::lock_guard lock(m_threadMutex);
      m_threadHoldsTake = true;
    }
    m_threadChanged.notify_all();
    failure = RunPass();
    m_detection.EndTakeStreaming();
    {
      std::lock_guard device(m_deviceMutex);
      m_waveIn.Stop();
    }
    if (m_sampleCount > 0 && !m_cacheFolder.empty()) {
      // An older copy left by a failed write would pass for this take.
      const std::wstring copy = m_cacheFolder + L"origStudent.wav";
      if (!SaveWaveFile(copy, m_samples.data(), m_sampleCount)) RemoveOlderTake(copy);
    }
  }
  m_state = kAutoRecordEnded;
  m_takeRunning = false;
  ShowFailure(failure);
  if (m_maxLevel < kQuietTakeLevel) AdjustMicrophoneVolume(true);
}

// One detection pass over the take. A pass that finds no utterance ends the
// take too: the queue's first buffers may have been reused by then.
KVRecorder::Failure KVRecorder::RunPass() {
  if (m_stopRequested) return Failure::kNone;
  std::lock_guard wave(m_waveIn.m_Mutex);
  if (!m_detection.TakeNewReader()) {
    m_detection.ReleaseReader();
    return m_stopRequested ? Failure::kNone : Failure::kNoReader;
  }
  CRTEndPointDetection::CBufSegment segment;
  if (m_detection.DetectEndPoints(segment.m_begin, segment.m_end)) KeepUtterance(segment);
  m_detection.ReleaseReader();
  return Failure::kNone;
}

void KVRecorder::KeepUtterance(CRTEndPointDetection::CBufSegment& segment) {
  CGuardedBufferVectorIterator& begin = segment.m_begin;
  short sample;
  // A reader before the queue's first sample steps onto it.
  if (begin.Valid() && begin.GetLocalIndex() < 0 && !begin.GetNextData(sample)) return;
  const int32_t n = UtteranceLength(begin, segment.m_end);
  if (n < kMinUtteranceSamples) return;
  try {
    m_samples.assign(static_cast<size_t>(n) + 1, 0);
  } catch (const std::bad_alloc&) {
    pemu::DiagError() << "KVRecorder::AutoRecord(): no memory for " << n << " samples\n";
    return;
  }
  int32_t copied = 0;
  if (begin.GetData(sample)) {
    m_samples[copied++] = sample;
    while (copied < n && begin.GetNextData(sample)) m_samples[copied++] = sample;
  }
  if (copied < n) pemu::DiagError() << "KVRecorder::AutoRecord(): kept " << copied << " of " << n << " samples\n";
  m_sampleCount = copied;
}

int32_t KVRecorder::UtteranceLength(const CGuardedBufferVectorIterator& begin,
                                    const CGuardedBufferVectorIterator& end) {
  if (!begin.Valid() || !end.Valid() || begin.GetBufferVector() != end.GetBufferVector()) return 0;
  const int64_t li = begin.GetLocalIndex(), le = end.GetLocalIndex();
  if (li < 0 || le < 0 || end < begin) return 0;
  const int64_t per = begin.GetWaveBuffer()->GetBytesCount() / 2;
  const int64_t bi = static_cast<int64_t>(begin.GetGlobalIndex());
  const int64_t ei = static_cast<int64_t>(end.GetGlobalIndex());
  int64_t n = bi + 1 < ei ? (ei - bi - 1) * per : 0;
  if (bi < ei) {
    n += (li < per ? per - li : 0) + le + 1;
  } else {
    n = n - li + le + 1;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX));
}

// The status poll.

int KVRecorder::PollAutoRecordState(double* level) {
  if (!m_recordingStarted) {
    if (level) *level = 0.0;
    return kAutoRecordIdle;
  }
  if (OpenDevice() != 0) {
    // One box and one settings window per run of failing polls.
    if (!m_deviceFailureShown) ShowFailure(Failure::kMicrophone);
    m_deviceFailureShown = true;
    return kAutoRecordNoDevice;
  }
  m_deviceFailureShown = false;

  const int16_t peak = m_detection.GetLastPeak();
  const double gain = m_detection.GetAmpFactor();
  float raw = std::log10(static_cast<float>(peak) / 32767.0f * 10.0f);
  if (!std::isnormal(raw) || raw < 0.0f) raw = 0.0f;
  const float smoothed = (raw + g_smoothedLevel.load()) / 2.0f;
  g_smoothedLevel.store(smoothed);
  if (level) *level = smoothed;
  // The level before the gain, on the 16-bit scale.
  const double unscaled = std::min(std::trunc(gain > 0.0 ? peak / gain : peak), 32767.0);
  const double compensated = std::log10(unscaled / 32767.0 * 10.0);

  const int64_t now = m_clock();
  m_prevState = m_state;
  int next = m_prevState;
  const int64_t second = ((now - m_takeStartTime) % 6 + 6) % 6;
  if (compensated <= kLoudLevel) m_loudPollCount = 0;
  if (next == kAutoRecordEnded || next == kAutoRecordIdle) {
    // Nothing records: the state stays.
  } else if (m_detection.TakePopping()) {
    next = kAutoRecordPopping;
  } else if (compensated > kLoudLevel) {
    if (++m_loudPollCount >= kMaxLoudPolls) {
      AdjustMicrophoneVolume(false);
      m_loudPollCount = 0;
      next = kAutoRecordTooLoud;
    }
  } else if (second >= 5) {
    if (m_detection.IsWaitingForSpeech()) next = kAutoRecordWaiting;
  } else if (now - m_lastEventTime > 1) {
    next = kAutoRecordRecording;
  }
  if (next == kAutoRecordTooLoud || next == kAutoRecordPopping) m_lastEventTime = now;
  if (next != m_prevState) {
    int expected = m_prevState;  // a -1 of the finishing thread stays
    if (m_state.compare_exchange_strong(expected, next) && next == kAutoRecordWaiting) {
      for (int i = 0; i < kWaitingVolumeSteps; ++i) AdjustMicrophoneVolume(true);
    }
  }
  if (compensated > m_maxLevel) m_maxLevel = compensated;
  return m_state;
}

// Post-processing of the take.

// A take heard on a calibration too loud for it may keep what came after the
// learner's speech: no speech was found in it, though the take had sound.
bool KVRecorder::DropSilentTake() {
  std::lock_guard take(m_lock);
  if (m_sampleCount <= 0 || m_detection.UtteranceHeardSound()) return false;
  if (!m_detection.HeardSound()) {
    pemu::DiagError() << "KVRecorder: the take held only silence, nothing is graded\n";
  } else {
    pemu::DiagError() << "KVRecorder: no speech was found in the take (" << m_sampleCount
                      << " samples kept, none of them sound), nothing is graded\n";
  }
  m_sampleCount = 0;
  return true;
}

void KVRecorder::GradeTake(const TakeGrader& grade) {
  auto take = TakeOver();
  DropSilentTake();  // then graded as a take that kept nothing
  NormalizeGain(m_samples.data(), m_sampleCount);
  SaveUtterance(grade(m_samples.data(), m_sampleCount));
}

void KVRecorder::NormalizeGain(int16_t* samples, int32_t count) {
  if (!samples || count <= 0) return;
  std::lock_guard take(m_lock);
  const int32_t blocks = count / kGainBlock;
  if (blocks == 0) return;
  std::vector<int> peaks(blocks);
  for (int32_t b = 0; b < blocks; ++b) {
    const int16_t* block = samples + b * kGainBlock;
    for (int32_t i = 0; i < kGainBlock; ++i) peaks[b] = std::max(peaks[b], std::abs(int{block[i]}));
  }
  int third = 1;
  if (blocks >= 3) {
    std::nth_element(peaks.begin(), peaks.begin() + 2, peaks.end(), std::greater<>());
    third = std::max(peaks[2], 1);
  }
  const float factor = kGainTarget / static_cast<float>(third);
  for (int32_t i = 0; i < count; ++i) {
    const float scaled = std::trunc(static_cast<float>(samples[i]) * factor);
    samples[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
}

std::wstring KVRecorder::TakeFileName(int32_t index) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, index);
  return L"KivoAutoRecord" + std::wstring(digits, result.ptr) + L".wav";
}

std::wstring KVRecorder::GetAutoRecordFileName(int32_t n) const {
  return TakeFileName(n == -1 ? m_lastSavedIndex.load() : n);
}

// A take that matched no sentence (-1) is saved as the take of index -1, the
// name the student playback without a sentence index then reads: it never
// replaces the take of the sentence saved before it. When such a take kept
// nothing, the file of -1 left by an earlier take or run goes, so that the
// playback finds no take rather than an older one. A sentence's file stays:
// it is that sentence's last graded take.
void KVRecorder::SaveUtterance(int32_t n) {
  std::lock_guard take(m_lock);
  std::wstring path = m_cacheFolder + TakeFileName(n);
  {
    std::lock_guard lock(m_pathMutex);
    m_lastSavedPath = path;
  }
  if (!m_cacheFolder.empty()) {
    int writeError = 0;
    if (m_sampleCount > 0) {
      const bool saved = SaveWaveFile(path, m_samples.data(), m_sampleCount, &writeError);
      // The older take under that name is not this one: playback and upload
      // find none, and the upload's box tells why.
      if (!saved) RemoveOlderTake(path);
      std::lock_guard lock(m_pathMutex);
      if (saved) {
        m_unsavedTakes.erase(n);
      } else {
        m_unsavedTakes[n] = writeError != 0 ? writeError : EIO;
      }
    } else if (n == -1) {
      RemoveOlderTake(path);
    }
  }
  m_lastSavedIndex = n;
}

void KVRecorder::RemoveOlderTake(const std::wstring& path) {
  const std::string target = pemu::WideToUtf8(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {  // a folder in the way stays
    pemu::DiagError() << "KVRecorder: cannot remove the older take <" << target
                      << ">: " << std::generic_category().message(errno) << "\n";
  }
}

std::map<int32_t, int> KVRecorder::UnsavedTakes() const {
  std::lock_guard lock(m_pathMutex);
  return m_unsavedTakes;
}

std::wstring KVRecorder::GetLastSavedPath() const {
  std::lock_guard lock(m_pathMutex);
  return m_lastSavedPath;
}

bool KVRecorder::SaveWaveFile(const std::wstring& path, const int16_t* samples, int32_t count,
                              int* writeError) {
  std::lock_guard take(m_lock);
  if (!samples || count <= 0) return false;
  const std::string target = pemu::WideToUtf8(path);
  if (target.empty() || target[0] != '/') {
    pemu::DiagError() << "KVRecorder::SaveWaveFile(): not an absolute path <" << target << ">\n";
    return false;
  }
  try {
    CWave wave;
    wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<int16_t*>(samples)), static_cast<size_t>(count) * 2,
                   true);
    pemu::AtomicFile file;
    if (!file.Open(target) || !file.Write(WavBytes(wave, path)) || !file.Commit()) {
      pemu::DiagError() << "KVRecorder::SaveWaveFile(): " << file.error() << "\n";
      if (writeError != nullptr) *writeError = file.errorCode();
      return false;
    }
  } catch (const CFileException& e) {
    pemu::DiagError() << "KVRecorder::SaveWaveFile(): cannot write <" << target << ">: " << e.what() << "\n";
    return false;
  } catch (const std::bad_alloc&) {
    pemu::DiagError() << "KVRecorder::SaveWaveFile(): no memory for <" << target << ">\n";
    return false;
  }
  return true;
}
