// Records the learner's utterance from the default microphone. A take starts
// with StartAutoRecord; a record thread of the recorder's own then follows the
// wave recorder's queue with the end-pointing loop (CRTEndPointDetection)
// until an utterance has been found, a limit is reached or the take is
// stopped, and keeps the utterance. The page polls PollAutoRecordState for a
// level meter and the take's state.
//
// The command side takes a take over and grades it with GradeTake
// (GETSCORE, GETSTTRESULT): it stops the take, waits for the record thread,
// drops a take without sound, normalises, grades and saves what was kept.
//
// Threads: StartAutoRecord, PollAutoRecordState and the hand-over run on the
// owning command thread; StopAutoRecord may also come from any other thread
// (stop-all). Starts and stops are serialised. The record thread holds the
// recorder lock for its whole take, and the command side holds it while it
// works on the take. Message boxes are shown only after every lock of the
// recorder has been let go.
//
// Locks, and the order in which they may be taken (a lock is taken only
// after the ones above it, never before):
//   1. m_controlMutex  starts and stops: m_thread, the launch and the stop
//                      sequence. A start holds it until the new record
//                      thread holds m_lock, so a holder of m_lock never
//                      starts or stops a take.
//   2. m_lock          the take: m_samples and m_sampleCount. Recursive: the
//                      record thread saves "origStudent.wav" through
//                      SaveWaveFile, and the command side calls
//                      NormalizeGain, SaveUtterance and SaveWaveFile while it
//                      holds the lock from TakeOver; each of them takes it
//                      too, for callers without a take.
//   3. m_deviceMutex   one Open, Record or Stop of m_waveIn, whole (the
//                      wave recorder's own lock covers only part of each);
//                      its locks follow (Record empties the queue under
//                      m_waveIn.m_Mutex).
//   4. m_waveIn.m_Mutex  one detection pass over the queue (record thread);
//                      m_deviceMutex is never taken within it.
//   5. the detection object's locks (RTEndPointDetection.h): its level lock
//                      and its speech-to-text session's, each taken alone.
//   Leaves, held for one step with nothing taken inside:
//      m_threadMutex   m_threadHoldsTake, the launch's hand-shake;
//      m_pathMutex     m_lastSavedPath.
// Atomics: m_state (both threads; the poll changes it only from the value
// it read); m_stopRequested and m_recordingStarted (written under
// m_controlMutex, read anywhere); m_takeRunning (set by the launch, cleared
// by the record thread at the take's end); m_maxSeconds and m_maxLevel (set
// by the command side, read by the record thread at the take's start and
// end); m_takeStartTime and m_lastEventTime (the start and the poll);
// m_lastSavedIndex (read without the take). m_prevState, m_loudPollCount
// and m_deviceFailureShown belong to the poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lesson/RTEndPointDetection.h"
#include "app/lesson/UploadStudentAudioJob.h"
#include "audio/WaveIn.h"

// A take's state; also the Status of the page's VOLUME reply.
enum AutoRecordState : int {
  kAutoRecordIdle = -3,         // no take yet, or stopped by a command
  kAutoRecordNoDevice = -2,     // the input device cannot be opened (poll only)
  kAutoRecordEnded = -1,        // the take has ended and its thread finished
  kAutoRecordRecording = 0,
  kAutoRecordWaiting = 1,       // recording; still waiting for speech
  kAutoRecordTooLoud = 2,       // recording; too loud for kMaxLoudPolls polls in a row
  kAutoRecordPopping = 4,       // recording; a popping noise since the last poll
};

class KVRecorder {
 public:
  // Whole seconds of a monotonic clock; tests drive their own.
  using SecondsClock = std::function<int64_t()>;

  static constexpr int32_t kMaxLoudPolls = 10;
  static constexpr int32_t kMinUtteranceSamples = 5513;  // a quarter of a second and more

  KVRecorder();
  explicit KVRecorder(SecondsClock clock);
  // Stops a running take and waits for its thread.
  ~KVRecorder();
  KVRecorder(const KVRecorder&) = delete;
  KVRecorder& operator=(const KVRecorder&) = delete;

  // The cache folder, ending in '/', created when missing; empty (after a
  // box) when there is none.
  static std::wstring GetCacheFolder();

  // Starts a take unless one runs (true then too). wordCount is the tutor
  // sentence's word count (-1 when unknown), maxPauseMs the end-pointer's
  // maximum pause. Returns once the record thread holds the take, so never
  // call it while holding a take from TakeOver. false, after the microphone
  // box, when the input cannot be opened or started.
  bool StartAutoRecord(uint32_t wordCount, int32_t maxPauseMs);
  // The take's state; writes the smoothed input level (0 silence, 1 full
  // scale) to level when given.
  int PollAutoRecordState(double* level);
  // Stops the take: the record thread ends its pass at once, the state is -3.
  // A second call does nothing until the next start.
  void StopAutoRecord();
  // Stops the take and returns holding the recorder lock once the record
  // thread has finished the take.
  std::unique_lock<std::recursive_mutex> TakeOver();

  // The kept utterance (22050 Hz mono), valid while the lock is held.
  int16_t* Samples() { return m_samples.data(); }
  int32_t SampleCount() const { return m_sampleCount; }

  // Drops the kept utterance of a take without sound, or of one whose
  // utterance holds none (TakeSound: silence, a click or a pop is none), so
  // that nothing of it is graded or saved: the gain normalisation would raise
  // its last bits to the loudness of speech. true when the take was dropped.
  bool DropSilentTake();

  // The whole hand-over of a take for grading: TakeOver, DropSilentTake,
  // NormalizeGain of the kept samples, grade(samples, count), which returns
  // the index to save the take under (-1: it matched no sentence), and
  // SaveUtterance of that index; the recorder lock is then let go.
  using TakeGrader = std::function<int32_t(int16_t* samples, int32_t count)>;
  void GradeTake(const TakeGrader& grade);

  // Brings samples to a standard loudness: the third-loudest 220-sample block
  // peaks at 0.4 of full scale.
  void NormalizeGain(int16_t* samples, int32_t count);
  // "KivoAutoRecord<n>.wav", with the last saved index for n = -1.
  std::wstring GetAutoRecordFileName(int32_t n) const;
  // Saves the kept utterance as the take of sentence n in the cache folder,
  // "KivoAutoRecord<n>.wav"; a take that matched no sentence (n = -1) as
  // "KivoAutoRecord-1.wav". n becomes the last saved index. A take of
  // n = -1 that kept nothing removes "KivoAutoRecord-1.wav", which would be
  // an older take played as this one; so does a take that cannot be saved
  // (a full disk), for its index, which UnsavedTakes() then names.
  void SaveUtterance(int32_t n);
  // The sentence indexes whose last take could not be saved, each with the
  // errno of the failed write (ENOSPC for a full disk).
  std::map<int32_t, int> UnsavedTakes() const;
  // Writes samples as a WAV file (through a temporary file and a rename);
  // false, after a diagnostic, when nothing was written, with the errno of
  // the failed write in writeError (when given).
  bool SaveWaveFile(const std::wstring& path, const int16_t* samples, int32_t count,
                    int* writeError = nullptr);

  // Length of the take in seconds; set before each start.
  void SetMaxSeconds(double seconds) { m_maxSeconds = seconds; }
  int GetState() const { return m_state; }
  const std::wstring& GetCacheFolderPath() const { return m_cacheFolder; }
  std::wstring GetLastSavedPath() const;
  int32_t GetLastSavedIndex() const { return m_lastSavedIndex; }
  CRTEndPointDetection& Detection() { return m_detection; }

  // "KivoAutoRecord<index>.wav".
  static std::wstring TakeFileName(int32_t index);
  // Removes the take file at path, which a new take of its name replaces.
  static void RemoveOlderTake(const std::wstring& path);
  // The record thread's keeping of a found utterance (public for tests):
  // the samples from the segment's begin (a begin before the queue's first
  // sample steps onto it) to its end are kept when there are at least
  // kMinUtteranceSamples of them; otherwise the kept count stays.
  void KeepUtterance(CRTEndPointDetection::CBufSegment& segment);
  // Samples from begin to end inclusive, both readers on samples of the same
  // queue of equal buffers; 0 otherwise.
  static int32_t UtteranceLength(const CGuardedBufferVectorIterator& begin,
                                 const CGuardedBufferVectorIterator& end);
  // The microphone check of the first recorder is due again (tests).
  static void ScheduleMicrophoneCheck();

  // Upload of saved takes (KVRecorderUpload.cpp; StudentAudioUploader runs
  // the thread). For each index of the job, in order: its take
  // "KivoAutoRecord<i>.wav" is converted to MP3 under a name of its own,
  // renamed to "KivoAutoRecord<i>.mp3" and sent from the file it opened, so
  // that two uploads of one index never mix their files; a failed conversion
  // ends the job. A job without a cache folder (an empty or relative one)
  // uploads nothing. Setting *cancel stops the transfer in progress and the
  // rest.
  static int UploadThread(UploadStudentAudioJob job, const std::atomic<bool>* cancel = nullptr);
  // Posts the MP3 file as the form part "filename" named prefix + index +
  // ".mp3": true when the request was sent (whatever the server answered),
  // false when the file cannot be opened, the URL is not an http or https URL
  // (after the error box) or the transfer failed. An answer that does not
  // begin with "1" (a failed transfer counts as an empty one) shows the
  // failure box.
  static bool UploadAFileByHTTP(const std::wstring& url, const std::wstring& prefix, int32_t index,
                                const std::wstring& mp3Path, const std::atomic<bool>* cancel = nullptr);
  // The multipart body around the MP3 bytes: the part header, with `"`, CR
  // and LF of the prefix written %22, %0D and %0A, and the closing parts.
  static constexpr const char* kUploadBoundary = "LqjaAjehjrrSjjomSdcsd66746528";
  static std::string UploadBodyPrefix(const std::wstring& prefix, int32_t index);
  static std::string UploadBodySuffix();

 private:
  enum class Failure { kNone, kMicrophone, kThread, kNoReader };

  // UploadAFileByHTTP from a file the caller has opened.
  static bool UploadOpenFile(const std::wstring& url, const std::wstring& prefix, int32_t index,
                             int mp3Descriptor, const std::atomic<bool>* cancel);

  void AutoRecord();  // the record thread
  Failure RunPass();
  bool TakeIsRunning() const { return m_takeRunning && !m_stopRequested; }
  void StopTake();  // the stop sequence; m_controlMutex held
  bool LaunchThread();
  int OpenDevice();
  static void ShowFailure(Failure failure);

  const SecondsClock m_clock;
  CWaveIn m_waveIn;
  std::mutex m_deviceMutex;  // one Open, Record or Stop of m_waveIn at a time
  std::atomic<int> m_state{kAutoRecordIdle};
  int m_prevState = kAutoRecordIdle;
  int32_t m_loudPollCount = 0;
  bool m_deviceFailureShown = false;  // in the current run of failing polls
  std::vector<int16_t> m_samples;  // m_lock
  int32_t m_sampleCount = 0;       // m_lock
  std::atomic<bool> m_stopRequested{false};
  std::wstring m_lastSavedPath;    // m_pathMutex
  std::map<int32_t, int> m_unsavedTakes;  // m_pathMutex
  mutable std::mutex m_pathMutex;  // m_lastSavedPath, m_unsavedTakes (leaf)
  std::wstring m_cacheFolder;
  CRTEndPointDetection m_detection;
  std::atomic<bool> m_recordingStarted{false};
  std::atomic<int32_t> m_lastSavedIndex{0};
  std::atomic<double> m_maxSeconds{10.0};
  std::atomic<double> m_maxLevel{0.0};
  std::atomic<int64_t> m_takeStartTime{0};
  std::atomic<int64_t> m_lastEventTime{0};
  mutable std::recursive_mutex m_lock;  // the take: record thread, then the command side

  std::mutex m_controlMutex;  // starts and stops; taken before m_lock
  std::thread m_thread;       // m_controlMutex
  std::mutex m_threadMutex;   // m_threadHoldsTake (leaf)
  std::condition_variable m_threadChanged;
  bool m_threadHoldsTake = false;       // the record thread has taken m_lock; m_threadMutex
  std::atomic<bool> m_takeRunning{false};  // from the launch until the state is -1
};
