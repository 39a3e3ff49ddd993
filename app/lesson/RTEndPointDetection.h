// Finds the learner's utterance while it is being recorded. One pass
// (DetectEndPoints) follows the wave recorder's queue as it fills, cuts it
// into 352-sample windows every 220 samples, scales each by the calibrated
// gain and feeds it to the end-pointer, and places the begin and end of the
// utterance from the end-pointer's tags, with loudness and length limits of
// its own. On the way it keeps the level statistics and the calibration
// (FrameLevelAnalyzer, userpref.json) up to date and, in the speech-to-text
// mode, streams the raw audio to the cloud recogniser.
//
// Threads: the recorder's command thread calls InitDetection before a take,
// the record thread TakeNewReader and DetectEndPoints; the status poll reads
// the last peak, the gain in use, the popping flag and the end-pointer's
// state from another thread; a stop sequence may recalibrate from another
// thread while a pass runs. The analyser, the levels and the end-pointer are
// changed only under the level lock. The speech-to-text texts are guarded by
// the text mutex; the recogniser's events arrive on its own threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FrameLevelAnalyzer.h"
#include "GuardedBufferVector.h"
#include "GuardedBufferVectorIterator.h"
#include "PushAudioStream.h"
#include "Recognizer.h"
#include "endpointer.h"

// Settings of the speech service (docs/settings.md).
inline constexpr std::string_view kSpeechKeySetting = "speechSubscriptionKey";
inline constexpr std::string_view kSpeechRegionSetting = "speechRegion";
inline constexpr std::string_view kSpeechResultWaitSetting = "speechResultWaitMs";

class CRTEndPointDetection {
 public:
  // Language of the speech-to-text mode.
  enum LanguageCode_t : int32_t { kEnglish = 0, kMandarin = 1, kJapanese = 2 };

  // The begin and end readers of a detected utterance.
  class CBufSegment {
   public:
    virtual ~CBufSegment() = default;
    CGuardedBufferVectorIterator m_begin;
    CGuardedBufferVectorIterator m_end;
  };

  struct Levels {
    double gain, signal, noise;
  };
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

  // Takes the calibration from userpref.json.
  CRTEndPointDetection();
  virtual ~CRTEndPointDetection();
  CRTEndPointDetection(const CRTEndPointDetection&) = delete;
  CRTEndPointDetection& operator=(const CRTEndPointDetection&) = delete;

  // A new end-pointer for a take over queue (the readers come from
  // TakeNewReader). mode 0 is a short sentence: a maximum pause of 0 then
  // means 600 ms, else 900 ms. 0 ready, -1 no end-pointer, -2 no queue.
  int InitDetection(CGuardedBufferVector* queue, int mode);
  // Replaces the reader of the passes with one standing before the queue's
  // first sample; it waits for the first buffer or the end of the take.
  // false when the reader is not valid (nothing was recorded).
  bool TakeNewReader();
  void ReleaseReader();
  // One pass: true when an utterance was found; begin and end then hold its
  // first and last position (begin may stand before the queue's first
  // sample). Returns when the end-pointer ends the utterance, a limit is
  // reached, the recording stops or Stop() is called.
  bool DetectEndPoints(CGuardedBufferVectorIterator& begin, CGuardedBufferVectorIterator& end);

  // Calibration from the level histogram; applied to the end-pointer and
  // written to userpref.json (outside the level lock).
  void RecalibrateLevels();
  // The calibration from userpref.json, applied at the next pass start.
  void LoadLevels();
  Levels GetLevels() const;

  // Settings of the recorder.
  void SetMaxPauseMs(int32_t ms) { m_maxPauseMs = ms; }
  int32_t GetMaxPauseMs() const { return m_maxPauseMs; }
  void SetMaxSeconds(double seconds) { m_maxSeconds = seconds; }
  void Stop() { m_stop = true; }
  bool StopRequested() const { return m_stop; }

  // What the status poll reads.
  int16_t GetLastPeak() const { return m_lastPeak; }
  double GetAmpFactor() const;
  bool TakePopping() { return m_popping.exchange(false); }
  bool IsWaitingForSpeech() const;  // the end-pointer's state is "INSIL"
  std::size_t GetWindowCount() const { return m_windowCount; }  // windows of the current pass

  // The analyser and the end-pointer, for tests and benchmarks; not while a
  // pass runs.
  FrameLevelAnalyzer& Analyzer() { return m_analyzer; }
  const endpointer* Endpointer() const { return m_pEndpointer.get(); }

  // Speech to text. InitSpeechRecognition makes a recogniser for language
  // and starts it (false when none can be had); StopSpeechRecognition stops
  // and releases it, running every step even when one fails. Both, and the
  // pass start that makes a missing recogniser, hold one recogniser lock, so
  // that at most one recogniser ever exists.
  bool InitSpeechRecognition(LanguageCode_t language, int32_t samplesPerSecond);
  void StopSpeechRecognition();
  bool HasRecognizer() const;
  // The detection object's part of starting a free-speech take (STARTSTT):
  // the phoneme service address, a recogniser for language (the running one
  // when it has that language), the texts emptied and not ready, a new take
  // generation, and the next take (or the one running) streamed.
  void PrepareSpeechToText(LanguageCode_t language, const std::wstring& combineServerUrl);
  // The recorder's take boundaries: a take it launches streams only when
  // PrepareSpeechToText armed it (a running take that absorbs the arming
  // streams from then on); every take stops streaming when it ends, so that
  // a read-aloud take after a free-speech one sends nothing.
  void BeginTakeStreaming(bool newTake);
  void EndTakeStreaming();
  bool IsStreaming() const { return m_pushAudio; }
  // The generation of the free-speech take: every stream write carries it,
  // and results of audio of another generation are dropped.
  uint64_t TakeGeneration() const { return m_takeGeneration; }
  LanguageCode_t GetLanguage() const { return m_language; }
  void SetLanguage(LanguageCode_t language) { m_language = language; }
  void SetPushAudio(bool on) { m_pushAudio = on; }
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
  void ApplyLevels();  // to the analyser and the end-pointer; level lock held
  // The calibration the histogram gives; none without frames. Level lock held.
  std::optional<Levels> MeasureLevels() const;
  void SetLevels(const Levels& levels);  // and applies them; level lock held
  // Writes the calibration of generation to userpref.json unless a later one
  // has been written.
  void StoreLevels(const Levels& levels, uint64_t generation);
  static Levels ReadStoredLevels();  // with the replacements
  void EnsureRecognizer();
  // InitSpeechRecognition; reportFailure: a recogniser that does not start
  // is told by a diagnostic.
  bool StartRecognizer(LanguageCode_t language, int32_t samplesPerSecond, bool reportFailure);
  void PushToRecognizer(const void* bytes, std::size_t size);
  // At a pass end: waits (outside the text mutex) for the results of what the
  // pass streamed, at most the speechResultWaitMs setting.
  void WaitForRecognizerResults();
  // FinalizeRecognizedText for the take of generation; nothing when a newer
  // take has begun.
  void FinalizeFor(uint64_t generation);

  std::unique_ptr<endpointer> m_pEndpointer;
  CGuardedBufferVector* m_pBufferVector = nullptr;
  std::unique_ptr<CGuardedBufferVectorIterator> m_pIterator;
  std::atomic<bool> m_stop{true};
  std::atomic<int32_t> m_maxPauseMs{0};
  int32_t m_samplesSinceCalibration = 0;
  FrameLevelAnalyzer m_analyzer;
  double m_gain = 0.0;
  double m_noiseLevel = 0.0;
  double m_signalLevel = 0.0;
  std::atomic<bool> m_popping{false};
  std::atomic<double> m_maxSeconds{10.0};
  std::atomic<LanguageCode_t> m_language{kEnglish};
  std::atomic<int16_t> m_lastPeak{0};
  std::atomic<std::size_t> m_windowCount{0};

  std::shared_ptr<pemu::speech::Recognizer> m_recognizer;
  std::shared_ptr<pemu::speech::PushAudioStream> m_pushStream;
  std::atomic<bool> m_pushAudio{false};
  std::atomic<bool> m_sttArmed{false};  // the next take the recorder launches streams
  std::atomic<bool> m_textReady{false};
  std::atomic<uint64_t> m_takeGeneration{0};  // changed under m_textMutex
  std::wstring m_recognizedText;
  std::wstring m_textToGrade;
  std::wstring m_combineServerUrl;
  PhonemeTranscriber m_transcriber;
  mutable std::mutex m_textMutex;        // the texts, the address and the transcriber
  mutable std::mutex m_recognizerMutex;  // the two references
  std::recursive_mutex m_recognizerLifecycle;  // one set-up or shut-down at a time

  mutable std::recursive_mutex m_levelLock;
  uint64_t m_calibrationGeneration = 0;  // level lock
  std::mutex m_storeMutex;               // one write of the levels at a time
  uint64_t m_storedGeneration = 0;       // m_storeMutex
};
