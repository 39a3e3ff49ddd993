// The speech-to-text session of the free-speech mode: the cloud recogniser's
// life cycle, the streaming of a take's raw audio to it, the take generation
// that keeps results of earlier audio out, and the recognised text with the
// text the engine grades against (for Mandarin and Japanese the phoneme
// sentence of the phoneme web service).
//
// Threads: the command thread prepares a free-speech take (STARTSTT) and reads
// the texts; the record thread makes a missing recogniser at each pass start,
// streams each window and finishes the pass; a stop may come from any thread;
// the recogniser's events arrive on its own threads.
//
// Locks, and the order in which they may be taken:
//   m_lifecycle      one set-up or shut-down of the recogniser at a time; held
//                    across the whole set-up, so that at most one recogniser
//                    ever exists. May be followed by m_refsMutex.
//   m_refsMutex      m_recognizer and m_pushStream (the references only); held
//                    for a copy or a swap, never across a call into them.
//   m_textMutex      m_recognizedText, m_textToGrade, m_combineServerUrl,
//                    m_transcriber, and the writes of m_takeGeneration; held
//                    across the phoneme service call (bounded in time). Taken
//                    alone: never together with the other two, since the event
//                    handlers take it and the shut-down waits for them while
//                    holding m_lifecycle.
// Atomics, read without a lock: m_language (written under m_lifecycle),
// m_takeGeneration (stream writes tag audio with it), m_textReady (status
// poll), m_pushAudio and m_armed (take boundaries of the recorder).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/speech/PushAudioStream.h"
#include "platform/speech/Recognizer.h"
#include "platform/base/SampleRate.h"

// Settings of the speech service (docs/settings.md).
inline constexpr std::string_view kSpeechKeySetting = "speechSubscriptionKey";
inline constexpr std::string_view kSpeechRegionSetting = "speechRegion";
inline constexpr std::string_view kSpeechResultWaitSetting = "speechResultWaitMs";

class SpeechToTextSession {
 public:
  // Language of the speech-to-text mode.
  enum LanguageCode_t : int32_t { kEnglish = 0, kMandarin = 1, kJapanese = 2 };

  struct SpeechTexts {
    std::wstring recognized;  // shown to the page
    std::wstring toGrade;     // the sentence the engine grades against
  };
  // Turns a recognised sentence into the engine's phoneme sentence for
  // Mandarin and Japanese: (service address, language, sentence) -> phoneme
  // text, empty on failure. The phoneme web service (CWebServiceRequest)
  // unless a test sets another.
  using PhonemeTranscriber =
      std::function<std::wstring(const std::wstring&, LanguageCode_t, const std::wstring&)>;

  // The rate of the recorder's audio, which the session streams.
  static constexpr int32_t kSamplesPerSecond = pemu::kSampleRate;

  SpeechToTextSession();
  // Stops the recogniser: no event reaches the session afterwards.
  ~SpeechToTextSession();
  SpeechToTextSession(const SpeechToTextSession&) = delete;
  SpeechToTextSession& operator=(const SpeechToTextSession&) = delete;

  // InitSpeechRecognition makes a recogniser for language and starts it
  // (false when none can be had); StopSpeechRecognition stops and releases
  // it, running every step even when one fails.
  bool InitSpeechRecognition(LanguageCode_t language, int32_t samplesPerSecond);
  void StopSpeechRecognition();
  bool HasRecognizer() const;
  // At a pass start: a recogniser for the current language when none runs.
  // Every pass tries again (a settings file put right takes effect at the
  // next take); a failure is told once per process.
  void EnsureRecognizer();

  // Starting a free-speech take (STARTSTT): the phoneme service address, a
  // recogniser for language (the running one when it has that language), the
  // texts emptied and not ready, a new take generation, and the next take (or
  // the one running) streamed.
  void PrepareSpeechToText(LanguageCode_t language, const std::wstring& combineServerUrl);
  // The recorder's take boundaries: a take it launches streams only when
  // PrepareSpeechToText armed it (a running take that absorbs the arming
  // streams from then on); every take stops streaming when it ends, so that
  // a read-aloud take after a free-speech one sends nothing.
  void BeginTakeStreaming(bool newTake);
  void EndTakeStreaming() { m_pushAudio = false; }
  bool IsStreaming() const { return m_pushAudio; }
  void SetPushAudio(bool on) { m_pushAudio = on; }

  // The pass's side: each window's raw audio while the take streams; the
  // recognised text emptied when a pass ends for want of speech; and at the
  // pass end one second of silence and the wait for the results of what the
  // pass streamed (at most the speechResultWaitMs setting), then the text
  // made ready unless a result already did.
  void StreamAudio(const void* bytes, std::size_t size);
  void ClearRecognizedText();
  void FinishPass();

  // The generation of the free-speech take: every stream write carries it,
  // and results of audio of another generation are dropped.
  uint64_t TakeGeneration() const { return m_takeGeneration; }
  LanguageCode_t GetLanguage() const { return m_language; }
  void SetLanguage(LanguageCode_t language) { m_language = language; }
  bool IsTextReady() const { return m_textReady; }
  SpeechTexts GetSpeechTexts() const;
  void SetPhonemeTranscriber(PhonemeTranscriber transcriber);
  // Makes the text to grade from the recognised text and marks it ready.
  void FinalizeRecognizedText();

  // The recogniser's events.
  void OnRecognizing(const pemu::speech::RecognitionResult& result);
  void OnRecognized(const pemu::speech::RecognitionResult& result);
  void OnCanceled(const pemu::speech::Cancellation& cancellation);
  void OnSessionStopped();

 private:
  // The set-up and shut-down; m_lifecycle held. reportFailure: a recogniser
  // that does not start is told by a diagnostic.
  bool StartRecognizer(LanguageCode_t language, int32_t samplesPerSecond, bool reportFailure);
  void StopRecognizer();
  void PushToRecognizer(const void* bytes, std::size_t size);
  void WaitForRecognizerResults();
  // FinalizeRecognizedText for the take of generation; nothing when a newer
  // take has begun.
  void FinalizeFor(uint64_t generation);

  std::mutex m_lifecycle;
  mutable std::mutex m_refsMutex;
  std::shared_ptr<pemu::speech::Recognizer> m_recognizer;        // m_refsMutex
  std::shared_ptr<pemu::speech::PushAudioStream> m_pushStream;  // m_refsMutex

  mutable std::mutex m_textMutex;
  std::wstring m_recognizedText;    // m_textMutex
  std::wstring m_textToGrade;       // m_textMutex
  std::wstring m_combineServerUrl;  // m_textMutex
  PhonemeTranscriber m_transcriber;  // m_textMutex
  std::atomic<uint64_t> m_takeGeneration{0};  // written under m_textMutex

  std::atomic<LanguageCode_t> m_language{kEnglish};
  std::atomic<bool> m_textReady{false};
  std::atomic<bool> m_pushAudio{false};
  std::atomic<bool> m_armed{false};  // the next take the recorder launches streams
};
