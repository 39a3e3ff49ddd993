#include "RTEndPointDetection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "Diagnostics.h"
#include "Settings.h"
#include "Text.h"
#include "UserPref.h"
#include "WebServiceRequest.h"

namespace {

constexpr int kSampleRate = 22050;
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

constexpr int64_t kDefaultResultWaitMs = 5000;

const char* RecognitionLanguage(CRTEndPointDetection::LanguageCode_t language) {
  switch (language) {
    case CRTEndPointDetection::kEnglish: return "en-US";
    case CRTEndPointDetection::kMandarin: return "zh-TW";
    case CRTEndPointDetection::kJapanese: return "ja-JP";
  }
  return "";
}

int16_t Scale(int16_t sample, double factor) {
  return static_cast<int16_t>(std::clamp(std::trunc(sample * factor), -32768.0, 32767.0));
}

// Positions of the last kRingSize windows tagged RESET or SILENCE.
class PositionRing {
 public:
  explicit PositionRing(const CGuardedBufferVectorIterator& at) { m_positions.fill(at); }
  void Push(const CGuardedBufferVectorIterator& at) {
    m_positions[m_oldest] = at;
    m_oldest = (m_oldest + 1) % kRingSize;
  }
  const CGuardedBufferVectorIterator& Oldest() const { return m_positions[m_oldest]; }

 private:
  std::array<CGuardedBufferVectorIterator, kRingSize> m_positions;
  int m_oldest = 0;
};

}  // namespace

CRTEndPointDetection::CRTEndPointDetection()
    : m_transcriber([](const std::wstring& url, LanguageCode_t language, const std::wstring& sentence) {
        return CWebServiceRequest(url, language).GenSentencePhonemeData(sentence);
      }) {
  LoadLevels();
}

CRTEndPointDetection::~CRTEndPointDetection() {
  StopSpeechRecognition();  // no event may reach this object any more
  m_popping = false;
}

int CRTEndPointDetection::InitDetection(CGuardedBufferVector* queue, int mode) {
  std::lock_guard level(m_levelLock);
  m_pEndpointer.reset();
  m_pIterator.reset();
  m_popping = false;
  if (m_maxPauseMs == 0) m_maxPauseMs = mode != 0 ? 900 : 600;
  m_pEndpointer.reset(new (std::nothrow) endpointer(kSampleRate, kWindow, kStep, 1000, 100, 300, 1.8,
                                                    180.0, 160.0, 2000.0, 0.31, 6, 50, 50, 30, 40,
                                                    60, 50, 600, 300, 1, 2.5, 0.2));
  if (!m_pEndpointer) return -1;
  m_pBufferVector = queue;
  if (!queue) return -2;
  m_stop = false;
  m_samplesSinceCalibration = 0;
  m_windowCount = 0;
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
  {
    std::lock_guard level(m_levelLock);
    m_pEndpointer->initendpoint();
    m_pEndpointer->SetMaxiPause(m_maxPauseMs);
    ApplyLevels();
  }

  CGuardedBufferVectorIterator& reader = *m_pIterator;
  size_t recycleIndex = reader.GetGlobalIndex() > 0 ? reader.GetGlobalIndex() - 1 : 0;
  const CGuardedBufferVectorIterator passStart = reader;
  CGuardedBufferVectorIterator next = reader;         // where the next window starts
  CGuardedBufferVectorIterator windowStart = reader;  // first sample of the current window
  PositionRing ring(reader);
  const auto maxWin = static_cast<unsigned>(std::clamp(m_maxSeconds * 100, 0.0, 1e9));
  const unsigned limit = std::max(maxWin, kMinLimitWindows);
  EnsureRecognizer();

  unsigned w = 0, mark = 0, quiet = 0;
  bool inUtterance = false, loud = false;
  int16_t window[kWindow];
  int16_t scaled[kWindow];
  for (bool done = m_stop; !done;) {
    reader = next;
    int read = 0;
    for (; read < kWindow && reader.GetNextData(window[read]); ++read) {
      if (read == 0) windowStart = reader;
      if (read == kStep - 1) next = reader;
    }
    if (read < kWindow) break;  // the recording has stopped
    if (m_pushAudio) PushToRecognizer(window, kStep * sizeof(int16_t));

    bool recalibrate = false;
    {
      std::lock_guard level(m_levelLock);
      m_samplesSinceCalibration += kStep;
      if (m_analyzer.AnalyzeFrames(window, kWindow)) m_popping = true;
      if (m_samplesSinceCalibration > kRecalibrationSamples && !inUtterance) {
        recalibrate = true;
        m_samplesSinceCalibration = 0;
      }
    }
    if (recalibrate) RecalibrateLevels();  // it takes the level lock itself
    EPTAG tag;
    int16_t peak = 0;
    {
      std::lock_guard level(m_levelLock);
      const double factor = m_analyzer.ampFactor;
      for (int i = 0; i < kWindow; ++i) {
        scaled[i] = Scale(window[i], factor);
        peak = std::max<int16_t>(peak, scaled[i] == -32768 ? 32767 : std::abs(scaled[i]));
      }
      tag = m_pEndpointer->getendpoint(scaled);
      m_lastPeak = peak;
    }

    bool ended = false;
    switch (tag) {
      case RESET:
      case SILENCE:
        ring.Push(windowStart);
        begin = ring.Oldest();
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
      case MAYBEEND: end = windowStart; break;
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
        std::lock_guard text(m_textMutex);
        m_recognizedText.clear();
        ended = true;
      }
    }
    m_windowCount = ++w;
    done = ended || m_stop;
  }

  if (m_pushAudio) {
    static const std::vector<uint8_t> kSecondOfSilence(2 * kSampleRate, 0);
    PushToRecognizer(kSecondOfSilence.data(), kSecondOfSilence.size());
    WaitForRecognizerResults();
  }
  if (!m_textReady) FinalizeRecognizedText();
  if (!inUtterance) return false;
  if (!end.Valid()) end = windowStart;
  if (mark < 10) begin = passStart;
  return true;
}

void CRTEndPointDetection::ApplyLevels() {
  m_analyzer.ampFactor = static_cast<float>(m_gain);
  if (m_pEndpointer) m_pEndpointer->SetSignalAndNoise(m_gain * m_signalLevel, m_gain * m_noiseLevel);
}

// The levels change under the level lock; the preference file is written
// after it has been let go, so that neither the status poll nor the pass
// waits for the disk.
//
// A histogram whose lower levels are digital silence (a muted or missing
// microphone, a silent take) measures a noise level of 0, with which the
// end-pointer takes speech as beginning at once and the gain grows to its
// largest: the takes after it would miss where the speech begins and ends.
// Such a calibration is neither used nor stored; the one before it stays.
void CRTEndPointDetection::RecalibrateLevels() {
  std::optional<Levels> measured;
  bool silent;
  uint64_t generation;
  {
    std::lock_guard level(m_levelLock);
    measured = MeasureLevels();
    silent = measured && measured->noise <= 0.0;
    if (measured && !silent) SetLevels(*measured);
    if (silent) ApplyLevels();  // the calibration in use stays
    m_analyzer.HalveCounts();
    generation = silent ? m_calibrationGeneration : ++m_calibrationGeneration;
  }
  if (silent) {
    pemu::DiagError() << "CRTEndPointDetection::RecalibrateLevels(): the input was silent, the "
                         "calibration is kept\n";
    return;
  }
  // Without frames the stored levels are taken again, and written back.
  const Levels levels = measured ? *measured : ReadStoredLevels();
  if (!measured) {
    std::lock_guard level(m_levelLock);
    if (generation == m_calibrationGeneration) SetLevels(levels);
  }
  StoreLevels(levels, generation);
}

std::optional<CRTEndPointDetection::Levels> CRTEndPointDetection::MeasureLevels() const {
  double gain = m_analyzer.ampFactor;
  if (m_analyzer.frameCount > 0) {
    const int16_t p95 = m_analyzer.GetLevelPercentile(95), p15 = m_analyzer.GetLevelPercentile(15);
    gain = m_analyzer.maxGain;
    if (p15 > 0) gain = std::min(gain, static_cast<double>(m_analyzer.noiseTarget) / p15);
    if (p95 > 0) gain = std::min(gain, static_cast<double>(m_analyzer.signalTarget) / p95);
  }
  const int16_t p95 = m_analyzer.GetLevelPercentile(95), p15 = m_analyzer.GetLevelPercentile(15);
  if (p95 < 0 || p15 < 0) return std::nullopt;
  return Levels{static_cast<float>(gain), static_cast<double>(p95), static_cast<double>(p15)};
}

void CRTEndPointDetection::SetLevels(const Levels& levels) {
  m_gain = levels.gain;
  m_signalLevel = levels.signal;
  m_noiseLevel = levels.noise;
  ApplyLevels();
}

void CRTEndPointDetection::StoreLevels(const Levels& levels, uint64_t generation) {
  std::lock_guard store(m_storeMutex);
  if (generation < m_storedGeneration) return;  // a later calibration is stored already
  m_storedGeneration = generation;
  auto file = LockUserPref();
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

// Speech to text.

bool CRTEndPointDetection::InitSpeechRecognition(LanguageCode_t language, int32_t samplesPerSecond) {
  return StartRecognizer(language, samplesPerSecond, true);
}

bool CRTEndPointDetection::StartRecognizer(LanguageCode_t language, int32_t samplesPerSecond,
                                           bool reportFailure) {
  std::lock_guard lifecycle(m_recognizerLifecycle);
  StopSpeechRecognition();
  pemu::speech::SpeechConfig config;
  config.subscriptionKey = pemu::Settings::GetString(kSpeechKeySetting);
  config.region = pemu::Settings::GetString(kSpeechRegionSetting, "eastus");
  config.language = RecognitionLanguage(language);
  auto stream = std::make_shared<pemu::speech::PushAudioStream>(
      pemu::speech::AudioFormat{samplesPerSecond, 16, 1});
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  try {
    recognizer = pemu::speech::CreateRecognizer(config, stream);
    if (!recognizer) return false;
    recognizer->Connect({
        .recognizing = [this](const auto& result) { OnRecognizing(result); },
        .recognized = [this](const auto& result) { OnRecognized(result); },
        .canceled = [this](const auto& cancellation) { OnCanceled(cancellation); },
        .sessionStopped = [this] { OnSessionStopped(); },
    });
    if (!recognizer->StartContinuousRecognition()) {
      recognizer->DisconnectAll();
      if (reportFailure) {
        pemu::DiagError() << "CRTEndPointDetection::InitSpeechRecognition(): recognition did not start\n";
      }
      return false;
    }
  } catch (const std::exception& e) {
    if (recognizer) recognizer->DisconnectAll();
    pemu::DiagError() << "CRTEndPointDetection::InitSpeechRecognition(): " << e.what() << "\n";
    return false;
  }
  std::lock_guard refs(m_recognizerMutex);
  m_recognizer = std::move(recognizer);
  m_pushStream = std::move(stream);
  return true;
}

void CRTEndPointDetection::StopSpeechRecognition() {
  std::lock_guard lifecycle(m_recognizerLifecycle);
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  std::shared_ptr<pemu::speech::PushAudioStream> stream;
  {
    std::lock_guard refs(m_recognizerMutex);
    recognizer = std::move(m_recognizer);
    stream = std::move(m_pushStream);
    m_recognizer.reset();
    m_pushStream.reset();
  }
  if (!recognizer) return;
  // Outside the text mutex: a running handler may be waiting for it. Every
  // step runs, whatever an earlier one threw, so that nothing is left running.
  const auto step = [](const char* what, const auto& run) {
    try {
      run();
    } catch (const std::exception& e) {
      pemu::DiagError() << "CRTEndPointDetection::StopSpeechRecognition(): " << what << ": "
                        << e.what() << "\n";
    }
  };
  step("disconnect", [&] { recognizer->DisconnectAll(); });
  step("stop", [&] { recognizer->StopContinuousRecognition(); });
  step("close", [&] { stream->Close(); });
}

bool CRTEndPointDetection::HasRecognizer() const {
  std::lock_guard refs(m_recognizerMutex);
  return m_recognizer != nullptr;
}

// Every pass start tries again (a settings file put right takes effect at
// the next take); a failure is told at the first pass of the run only.
void CRTEndPointDetection::EnsureRecognizer() {
  static std::atomic<bool> failureReported{false};
  std::lock_guard lifecycle(m_recognizerLifecycle);
  if (!HasRecognizer() && !StartRecognizer(m_language, kSampleRate, !failureReported)) {
    failureReported = true;
  }
}

void CRTEndPointDetection::PrepareSpeechToText(LanguageCode_t language,
                                               const std::wstring& combineServerUrl) {
  {
    std::lock_guard lifecycle(m_recognizerLifecycle);
    if (m_language != language) StopSpeechRecognition();
    if (!HasRecognizer()) InitSpeechRecognition(language, kSampleRate);
    m_language = language;
  }
  {
    std::lock_guard text(m_textMutex);
    m_combineServerUrl = combineServerUrl;
    ++m_takeGeneration;  // results of earlier audio are stale from here on
    m_textReady = false;
    m_recognizedText.clear();
    m_textToGrade.clear();
  }
  m_sttArmed = true;
  m_pushAudio = true;
}

void CRTEndPointDetection::BeginTakeStreaming(bool newTake) {
  const bool armed = m_sttArmed.exchange(false);
  if (newTake) m_pushAudio = armed;
}

void CRTEndPointDetection::EndTakeStreaming() { m_pushAudio = false; }

CRTEndPointDetection::SpeechTexts CRTEndPointDetection::GetSpeechTexts() const {
  std::lock_guard text(m_textMutex);
  return {m_recognizedText, m_textToGrade};
}

void CRTEndPointDetection::SetPhonemeTranscriber(PhonemeTranscriber transcriber) {
  std::lock_guard text(m_textMutex);
  m_transcriber = std::move(transcriber);
}

void CRTEndPointDetection::FinalizeRecognizedText() { FinalizeFor(m_takeGeneration); }

void CRTEndPointDetection::FinalizeFor(uint64_t generation) {
  std::lock_guard text(m_textMutex);
  if (generation != m_takeGeneration) return;
  const LanguageCode_t language = m_language;
  if (language == kMandarin || language == kJapanese) {
    // The service call is bounded in time (CWebServiceRequest), since the
    // command side waits for this mutex meanwhile.
    m_textToGrade = m_transcriber ? m_transcriber(m_combineServerUrl, language, m_recognizedText)
                                  : std::wstring();
  } else {
    m_textToGrade = m_recognizedText;
  }
  m_textReady = true;
}

void CRTEndPointDetection::PushToRecognizer(const void* bytes, std::size_t size) {
  std::shared_ptr<pemu::speech::PushAudioStream> stream;
  {
    std::lock_guard refs(m_recognizerMutex);
    stream = m_pushStream;
  }
  // Never waits: a closed stream, or one the service lags behind on, drops it.
  if (stream) stream->Write(bytes, size, m_takeGeneration);
}

void CRTEndPointDetection::WaitForRecognizerResults() {
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  {
    std::lock_guard refs(m_recognizerMutex);
    recognizer = m_recognizer;
  }
  if (!recognizer) return;
  const int64_t wait = pemu::Settings::GetInt(kSpeechResultWaitSetting, kDefaultResultWaitMs);
  try {
    if (!recognizer->WaitForResults(std::chrono::milliseconds(std::max<int64_t>(0, wait)))) {
      pemu::DiagError() << "CRTEndPointDetection: no final result within " << wait << " ms\n";
    }
  } catch (const std::exception& e) {
    pemu::DiagError() << "CRTEndPointDetection: " << e.what() << "\n";
  }
}

void CRTEndPointDetection::OnRecognizing(const pemu::speech::RecognitionResult& result) {
  std::lock_guard text(m_textMutex);
  if (result.tag != m_takeGeneration) return;  // of an earlier take
  m_recognizedText = pemu::Utf8ToWide(result.text);
}

void CRTEndPointDetection::OnRecognized(const pemu::speech::RecognitionResult& result) {
  switch (result.reason) {
    case pemu::speech::ResultReason::kRecognizedSpeech:
      {
        std::lock_guard text(m_textMutex);
        if (result.tag != m_takeGeneration) return;  // of an earlier take
        m_recognizedText = pemu::Utf8ToWide(result.text);
      }
      FinalizeFor(result.tag);
      break;
    case pemu::speech::ResultReason::kNoMatch:
      pemu::DiagOutput() << "kjghjhkgjhkg NOMATCH: Speech could not be recognized.\n";
      break;
    default: break;
  }
}

void CRTEndPointDetection::OnCanceled(const pemu::speech::Cancellation& cancellation) {
  switch (cancellation.reason) {
    case pemu::speech::CancellationReason::kError:
      pemu::DiagOutput() << "kjghjhkgjhkg CANCELED: ErrorCode=" << cancellation.errorCode << "\n"
                         << "CANCELED: ErrorDetails=" << cancellation.errorDetails << "\n";
      break;
    case pemu::speech::CancellationReason::kEndOfStream:
      pemu::DiagOutput() << "kjghjhkgjhkg CANCELED: Reach the end of the file.\n";
      break;
    default:
      pemu::DiagOutput() << "kjghjhkgjhkg CANCELED: received unknown reason.\n";
      break;
  }
}

void CRTEndPointDetection::OnSessionStopped() { pemu::DiagOutput() << "kjghjhkgjhkg Session stopped."; }
