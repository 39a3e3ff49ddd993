/*
 * Streams a take's audio to a speech recogniser and turns its results into the text shown and the
 * text graded. PrepareSpeechToText arms a take, BeginTakeStreaming uses up the arming, StreamAudio
 * pushes the windows, and FinishPass adds silence, waits and makes the text ready, while the
 * recogniser's events fill in the same texts from other threads. Each write carries the take
 * generation and each result is compared by its tag, so late results of an earlier take are
 * dropped.
 */
#include "app/lesson/SpeechToTextSession.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "app/lesson/WebServiceRequest.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/settings/Settings.h"

namespace {

constexpr int64_t kDefaultResultWaitMs = 5000;

// A recogniser that cannot be had at a pass start is told once per process.
std::atomic<bool> g_passFailureReported{false};

const char* RecognitionLanguage(SpeechToTextSession::LanguageCode_t language) {
  switch (language) {
    case SpeechToTextSession::kEnglish: return "en-US";
    case SpeechToTextSession::kMandarin: return "zh-TW";
    case SpeechToTextSession::kJapanese: return "ja-JP";
  }
  // Reached only by a value outside the enumerators, which the int32_t underneath can hold.
  return "";
}

}  // namespace

SpeechToTextSession::SpeechToTextSession()
    : m_transcriber([](const std::wstring& url, LanguageCode_t language, const std::wstring& sentence) {
        return CWebServiceRequest(url, language).GenSentencePhonemeData(sentence);
      }) {}

// The event handlers hold a bare this, so they must be disconnected before the members are
// destroyed.
SpeechToTextSession::~SpeechToTextSession() { StopSpeechRecognition(); }

// The recogniser's life cycle.

bool SpeechToTextSession::InitSpeechRecognition(LanguageCode_t language, int32_t samplesPerSecond) {
  // m_language is left alone: a recogniser that EnsureRecognizer makes later uses the language
  // from PrepareSpeechToText or SetLanguage, not this one.
  std::lock_guard lifecycle(m_lifecycle);
  return StartRecognizer(language, samplesPerSecond, true);
}

void SpeechToTextSession::StopSpeechRecognition() {
  std::lock_guard lifecycle(m_lifecycle);
  StopRecognizer();
}

// The answer can be out of date as soon as the lock is released, unless the caller holds
// m_lifecycle, as EnsureRecognizer and PrepareSpeechToText do.
bool SpeechToTextSession::HasRecognizer() const {
  std::lock_guard refs(m_refsMutex);
  return m_recognizer != nullptr;
}

void SpeechToTextSession::EnsureRecognizer() {
  std::lock_guard lifecycle(m_lifecycle);
  if (!HasRecognizer() && !StartRecognizer(m_language, kSamplesPerSecond, !g_passFailureReported)) {
    g_passFailureReported = true;
  }
}

bool SpeechToTextSession::StartRecognizer(LanguageCode_t language, int32_t samplesPerSecond,
                                          bool reportFailure) {
  StopRecognizer();
  pemu::speech::SpeechConfig config;
  // Read again at each start, so changed settings apply to the next recogniser without a restart.
  config.subscriptionKey = pemu::Settings::GetString(kSpeechKeySetting);
  config.region = pemu::Settings::GetString(kSpeechRegionSetting, "eastus");
  config.language = RecognitionLanguage(language);
  auto stream = std::make_shared<pemu::speech::PushAudioStream>(
      pemu::speech::AudioFormat{samplesPerSecond, 16, 1});
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  try {
    recognizer = pemu::speech::CreateRecognizer(config, stream);
    if (!recognizer) return false;
    // Connected before the start, so that no early event is missed. From here on each failure path
    // has to disconnect, because the handlers point to this session.
    recognizer->Connect({
        .recognizing = [this](const auto& result) { OnRecognizing(result); },
        .recognized = [this](const auto& result) { OnRecognized(result); },
        .canceled = [this](const auto& cancellation) { OnCanceled(cancellation); },
        .sessionStopped = [this] { OnSessionStopped(); },
    });
    if (!recognizer->StartContinuousRecognition()) {
      recognizer->DisconnectAll();
      if (reportFailure) {
        const std::string why = recognizer->StartProblem();
        pemu::DiagError() << "CRTEndPointDetection::InitSpeechRecognition(): recognition did not start"
                          << (why.empty() ? "" : ": " + why) << "\n";
      }
      return false;
    }
  } catch (const std::exception& e) {
    if (recognizer) recognizer->DisconnectAll();
    pemu::DiagError() << "CRTEndPointDetection::InitSpeechRecognition(): " << e.what() << "\n";
    return false;
  }
  // The references are published together and only after a successful start, so a recogniser that
  // is set has been started and has its stream. Audio pushed before this point finds no stream and
  // is dropped.
  std::lock_guard refs(m_refsMutex);
  m_recognizer = std::move(recognizer);
  m_pushStream = std::move(stream);
  return true;
}

void SpeechToTextSession::StopRecognizer() {
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  std::shared_ptr<pemu::speech::PushAudioStream> stream;
  {
    // Taking the references out under the lock makes new pushes stop at once, while the slow
    // shut-down below works on the local copies without holding m_refsMutex.
    std::lock_guard refs(m_refsMutex);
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
  // Disconnecting comes first, so that events raised by the stop no longer reach the session.
  step("disconnect", [&] { recognizer->DisconnectAll(); });
  step("stop", [&] { recognizer->StopContinuousRecognition(); });
  step("close", [&] { stream->Close(); });
}

// Takes.

void SpeechToTextSession::PrepareSpeechToText(LanguageCode_t language,
                                              const std::wstring& combineServerUrl) {
  {
    std::lock_guard lifecycle(m_lifecycle);
    if (m_language != language) StopRecognizer();
    if (!HasRecognizer()) StartRecognizer(language, kSamplesPerSecond, true);
    // Set even when the start failed, so that EnsureRecognizer tries again with the new language
    // at the next pass.
    m_language = language;
  }
  {
    std::lock_guard text(m_textMutex);
    m_combineServerUrl = combineServerUrl;
    // Raised under the same lock that empties the texts: a handler with an old tag either ran
    // before and its text is wiped, or runs after and sees the new generation.
    ++m_takeGeneration;  // results of earlier audio are stale from here on
    m_textReady = false;
    m_recognizedText.clear();
    m_textToGrade.clear();
  }
  // Set last, so that audio streamed because of this arming already carries the new generation.
  m_armed = true;
  m_pushAudio = true;
}

void SpeechToTextSession::BeginTakeStreaming(bool newTake) {
  // The arming is used up even when no new take begins. If a take is already running, m_pushAudio
  // stays on from PrepareSpeechToText, and the next new take finds m_armed false and does not
  // stream unless armed again.
  const bool armed = m_armed.exchange(false);
  if (newTake) m_pushAudio = armed;
}

void SpeechToTextSession::StreamAudio(const void* bytes, std::size_t size) {
  if (m_pushAudio) PushToRecognizer(bytes, size);
}

void SpeechToTextSession::ClearRecognizedText() {
  std::lock_guard text(m_textMutex);
  // Only the recognised text goes; the text to grade and the ready flag stay as they are.
  m_recognizedText.clear();
}

void SpeechToTextSession::FinishPass() {
  if (m_pushAudio) {
    // Two bytes per sample: a rate of 16,000 would make 32,000 zero bytes. Static, so it is built
    // once.
    static const std::vector<uint8_t> kSecondOfSilence(2 * kSamplesPerSecond, 0);
    PushToRecognizer(kSecondOfSilence.data(), kSecondOfSilence.size());
    WaitForRecognizerResults();
  }
  // OnRecognized may have made the text ready during the wait, and a second phoneme service call
  // is then spared. After a timeout the latest partial text from OnRecognizing is used.
  if (!m_textReady) FinalizeRecognizedText();
}

void SpeechToTextSession::PushToRecognizer(const void* bytes, std::size_t size) {
  std::shared_ptr<pemu::speech::PushAudioStream> stream;
  {
    std::lock_guard refs(m_refsMutex);
    // The copied reference keeps the stream alive through the write, even if StopRecognizer drops
    // its own meanwhile.
    stream = m_pushStream;
  }
  // Never waits: a closed stream, or one the service lags behind on, drops it.
  if (stream) stream->Write(bytes, size, m_takeGeneration);
}

// Waits outside every lock of the session: the results arrive through the
// event handlers, which take the text mutex.
void SpeechToTextSession::WaitForRecognizerResults() {
  std::shared_ptr<pemu::speech::Recognizer> recognizer;
  {
    std::lock_guard refs(m_refsMutex);
    recognizer = m_recognizer;
  }
  if (!recognizer) return;
  const int64_t wait = pemu::Settings::GetInt(kSpeechResultWaitSetting, kDefaultResultWaitMs);
  try {
    // A negative setting counts as 0. Running out of time is only logged, and the pass goes on
    // with the text it has.
    if (!recognizer->WaitForResults(std::chrono::milliseconds(std::max<int64_t>(0, wait)))) {
      pemu::DiagError() << "CRTEndPointDetection: no final result within " << wait << " ms\n";
    }
  } catch (const std::exception& e) {
    pemu::DiagError() << "CRTEndPointDetection: " << e.what() << "\n";
  }
}

// The texts.

SpeechToTextSession::SpeechTexts SpeechToTextSession::GetSpeechTexts() const {
  std::lock_guard text(m_textMutex);
  return {m_recognizedText, m_textToGrade};
}

void SpeechToTextSession::SetPhonemeTranscriber(PhonemeTranscriber transcriber) {
  // Waits for a service call in progress, so the transcriber is not replaced while it runs.
  std::lock_guard text(m_textMutex);
  m_transcriber = std::move(transcriber);
}

void SpeechToTextSession::FinalizeRecognizedText() { FinalizeFor(m_takeGeneration); }

void SpeechToTextSession::FinalizeFor(uint64_t generation) {
  std::lock_guard text(m_textMutex);
  // Checked again under the lock, because a new take may have begun since the caller read its
  // generation; its emptied texts must not be marked ready.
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
  // Set after the text, so that a poller that sees it finds the graded text in place.
  m_textReady = true;
}

// The recogniser's events.

void SpeechToTextSession::OnRecognizing(const pemu::speech::RecognitionResult& result) {
  std::lock_guard text(m_textMutex);
  if (result.tag != m_takeGeneration) return;  // of an earlier take
  // Each partial result replaces the text before it; nothing is appended.
  m_recognizedText = pemu::Utf8ToWide(result.text);
}

void SpeechToTextSession::OnRecognized(const pemu::speech::RecognitionResult& result) {
  switch (result.reason) {
    case pemu::speech::ResultReason::kRecognizedSpeech:
      {
        std::lock_guard text(m_textMutex);
        if (result.tag != m_takeGeneration) return;  // of an earlier take
        m_recognizedText = pemu::Utf8ToWide(result.text);
      }
      // Called after the block has released m_textMutex, which FinalizeFor locks itself; a
      // std::mutex cannot be locked twice by one thread.
      FinalizeFor(result.tag);
      break;
    case pemu::speech::ResultReason::kNoMatch:
      pemu::DiagOutput() << "kjghjhkgjhkg NOMATCH: Speech could not be recognized.\n";
      break;
    default: break;
  }
}

// Only logs: the texts and the ready flag are untouched, so making the text ready is left to
// FinishPass.
void SpeechToTextSession::OnCanceled(const pemu::speech::Cancellation& cancellation) {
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

void SpeechToTextSession::OnSessionStopped() { pemu::DiagOutput() << "kjghjhkgjhkg Session stopped."; }
