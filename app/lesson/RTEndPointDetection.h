// Finds the learner's utterance while it is being recorded. One pass
// (DetectEndPoints) follows the wave recorder's queue as it fills, cuts it
// into 352-sample windows every 220 samples, scales each by the calibrated
// gain and feeds it to the end-pointer, and places the begin and end of the
// utterance from the end-pointer's tags, with loudness and length limits of
// its own. On the way it keeps the level statistics and the calibration
// (FrameLevelAnalyzer, userpref.json) up to date and, in the speech-to-text
// mode, streams the raw audio to the cloud recogniser of its speech-to-text
// session (SpeechToTextSession; the speech methods below forward to it).
//
// Threads: the recorder's command thread calls InitDetection before a take,
// the record thread TakeNewReader and DetectEndPoints; the status poll reads
// the last peak, the gain in use, the popping flag and the end-pointer's
// state from another thread; a stop sequence may recalibrate from another
// thread while a pass runs.
//
// Locks, and the order in which they may be taken:
//   m_levelLock      the analyser, m_gain, m_signalLevel, m_noiseLevel,
//                    m_samplesSinceCalibration, m_calibrationGeneration,
//                    m_beforeTake, m_sound, m_utteranceFrames,
//                    m_unstored, m_passRunning, m_takeEndDue and the
//                    end-pointer's state. Held for
//                    short steps only and let go before anything else is
//                    taken: the preference file's lock (LockUserPref) is
//                    taken after it, never within it, so that neither the
//                    poll nor the pass waits for the disk.
//   LockUserPref()   also guards m_storedGeneration: one write of the levels
//                    at a time, the latest calibration last.
//   the session's locks (SpeechToTextSession.h): never taken with the level
//                    lock held.
// The reader, the queue pointer and the end-pointer object itself belong to
// the record thread between InitDetection and the pass end. Atomics, read without a lock: m_stop, m_maxPauseMs,
// m_maxSeconds (settings of the recorder), m_popping, m_lastPeak,
// m_windowCount (the status poll).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lesson/FrameLevelAnalyzer.h"
#include "app/lesson/SpeechToTextSession.h"
#include "app/lesson/TakeSound.h"
#include "audio/GuardedBufferVector.h"
#include "audio/GuardedBufferVectorIterator.h"
#include "endpointer/endpointer.h"

class CRTEndPointDetection {
 public:
  // Language of the speech-to-text mode.
  using LanguageCode_t = SpeechToTextSession::LanguageCode_t;
  static constexpr LanguageCode_t kEnglish = SpeechToTextSession::kEnglish;
  static constexpr LanguageCode_t kMandarin = SpeechToTextSession::kMandarin;
  static constexpr LanguageCode_t kJapanese = SpeechToTextSession::kJapanese;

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
  using SpeechTexts = SpeechToTextSession::SpeechTexts;
  using PhonemeTranscriber = SpeechToTextSession::PhonemeTranscriber;

  // Takes the calibration from userpref.json.
  CRTEndPointDetection();
  virtual ~CRTEndPointDetection();
  CRTEndPointDetection(const CRTEndPointDetection&) = delete;
  CRTEndPointDetection& operator=(const CRTEndPointDetection&) = delete;

  // A new end-pointer for a take over queue (the readers come from
  // TakeNewReader); the calibration as it stands is what a take without
  // sound (TakeSound) leaves behind. mode 0 is a short sentence: a maximum pause of 0 then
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
  // Whether the take heard sound (TakeSound): anywhere, or in the utterance
  // the last pass found, from its begin to its end. Valid from the pass end
  // until the next InitDetection.
  bool HeardSound() const;
  bool UtteranceHeardSound() const;

  // Calibration from the level histogram; applied to the end-pointer and
  // written to userpref.json (outside the level lock). A take without sound
  // (TakeSound: silence, a click or a pop) puts the calibration and the
  // histogram back as the take found them and leaves the file alone. While a pass runs, the
  // recalibration waits for its end, so that it judges the whole take: the
  // pass still finishes the window it reads when the take is stopped.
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

  // Speech to text: the session, and its methods the page commands and the
  // recorder call (SpeechToTextSession.h).
  SpeechToTextSession& Speech() { return m_speech; }
  bool InitSpeechRecognition(LanguageCode_t language, int32_t samplesPerSecond) {
    return m_speech.InitSpeechRecognition(language, samplesPerSecond);
  }
  void StopSpeechRecognition() { m_speech.StopSpeechRecognition(); }
  bool HasRecognizer() const { return m_speech.HasRecognizer(); }
  void PrepareSpeechToText(LanguageCode_t language, const std::wstring& combineServerUrl) {
    m_speech.PrepareSpeechToText(language, combineServerUrl);
  }
  void BeginTakeStreaming(bool newTake) { m_speech.BeginTakeStreaming(newTake); }
  void EndTakeStreaming() { m_speech.EndTakeStreaming(); }
  bool IsStreaming() const { return m_speech.IsStreaming(); }
  uint64_t TakeGeneration() const { return m_speech.TakeGeneration(); }
  LanguageCode_t GetLanguage() const { return m_speech.GetLanguage(); }
  void SetLanguage(LanguageCode_t language) { m_speech.SetLanguage(language); }
  void SetPushAudio(bool on) { m_speech.SetPushAudio(on); }
  bool IsTextReady() const { return m_speech.IsTextReady(); }
  SpeechTexts GetSpeechTexts() const { return m_speech.GetSpeechTexts(); }
  void SetPhonemeTranscriber(PhonemeTranscriber transcriber) {
    m_speech.SetPhonemeTranscriber(std::move(transcriber));
  }
  void FinalizeRecognizedText() { m_speech.FinalizeRecognizedText(); }
  void OnRecognizing(const pemu::speech::RecognitionResult& result) { m_speech.OnRecognizing(result); }
  void OnRecognized(const pemu::speech::RecognitionResult& result) { m_speech.OnRecognized(result); }
  void OnCanceled(const pemu::speech::Cancellation& cancellation) { m_speech.OnCanceled(cancellation); }
  void OnSessionStopped() { m_speech.OnSessionStopped(); }

 private:
  // The calibration as a take found it.
  struct Calibration {
    Levels levels;
    FrameLevelAnalyzer analyzer;
  };
  struct PendingStore {
    Levels levels;
    uint64_t generation;
  };

  // The periodic recalibration of a pass, and the one at the take's end.
  void Recalibrate(bool takeEnds);
  // At the pass end (the take's end): a take that heard nothing puts the
  // calibration back, any other stores a recalibration it held back.
  void SettleTake();
  void RestoreTakeStart();  // level lock held
  // A take runs or has run since InitDetection, and no sound of it was
  // heard yet. Level lock held.
  bool TakeIsSilent() const { return m_beforeTake && !m_sound.Heard(); }
  void ApplyLevels();  // to the analyser and the end-pointer; level lock held
  // The calibration the histogram gives; none without frames. Level lock held.
  std::optional<Levels> MeasureLevels() const;
  void SetLevels(const Levels& levels);  // and applies them; level lock held
  // Writes the calibration of generation to userpref.json unless a later one
  // has been written.
  void StoreLevels(const Levels& levels, uint64_t generation);
  static Levels ReadStoredLevels();  // with the replacements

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
  std::atomic<int16_t> m_lastPeak{0};
  std::atomic<std::size_t> m_windowCount{0};

  mutable std::mutex m_levelLock;
  uint64_t m_calibrationGeneration = 0;  // level lock
  // The calibration the take found; set from the first take on.
  std::optional<Calibration> m_beforeTake;  // level lock
  bool m_passRunning = false;               // level lock
  bool m_takeEndDue = false;  // a RecalibrateLevels waits for the pass end; level lock
  TakeSound m_sound;          // the frames of the take; level lock
  // The take's frames from the utterance's begin to its end, when the last
  // pass found one.
  std::optional<std::pair<std::size_t, std::size_t>> m_utteranceFrames;  // level lock
  // A recalibration of such a take, stored once the take has been heard.
  std::optional<PendingStore> m_unstored;   // level lock
  uint64_t m_storedGeneration = 0;       // LockUserPref()

  SpeechToTextSession m_speech;
};
