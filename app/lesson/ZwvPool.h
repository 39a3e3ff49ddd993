// The sentences of the current lesson exercise for one command handler:
// where each sentence file lies in the cache folder, the loaded sentence
// records, the tutor's analysis and the last grading of each sentence, and a
// player for tutor and student audio.
//
// Life of a pool: empty after construction, CLEAR and a failed preload;
// preloaded after PreLoadSentences or PreLoadPackedSentences, when every
// sentence slot exists and each sentence is loaded the first time it is
// needed (LoadSentence, through Renew, grading or playback).
//
//   CZwvPool pool;
//   int failIndex = 0;
//   if (pool.PreLoadSentences({L"https://lessons.example/u1/s0.vda", ...}, failIndex) != 0) ...
//   std::wstring block = pool.Renew(0, processTag, sessionValue);   // TEACHER_WAVE content
//   int matched = -1;
//   std::wstring reply = pool.GradeStudentUtterance(samples, n, {0}, matched, false);
//   int ms = pool.PlayTeacherWave(0, -1, 0.7f);
//
// Every operation runs on the thread of the command handler that owns the
// pool; only Player().Stop() may come from another thread.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "app/lesson/FileManager.h"
#include "audio/WaveOut.h"

class AlignedAudio;
class GradedAudio;
class ZWVFile;

class CZwvPool {
 public:
  // Download caps: no sentence file or package is larger.
  static constexpr int64_t kMaxSentenceBytes = int64_t{64} << 20;
  static constexpr int64_t kMaxPackageBytes = int64_t{256} << 20;
  // Sentence indexes are 16-bit in packages and in the page's commands.
  static constexpr int kMaxSentences = 32767;

  // Finds and creates the cache folder, opens the player (InitWaveOut) and
  // loads the engine's pronunciation dictionaries from the DataFiles folder.
  CZwvPool();
  virtual ~CZwvPool();
  CZwvPool(const CZwvPool&) = delete;
  CZwvPool& operator=(const CZwvPool&) = delete;

  // ---- Preload ---------------------------------------------------------------

  // One sentence file (http or https URL) per sentence index; an empty entry
  // takes the file of the last URL before it. Repeating the list of the last
  // successful single-file preload returns 0 at once and keeps everything,
  // as long as each of its files is still the one it downloaded (DEL_CACHED_DATA
  // or another channel may have deleted or replaced it); any other list
  // releases the sentences first and downloads every file.
  // 0, or -1 after a box: the first URL cannot be split (nothing changed), or
  // URL failIndex cannot be split or downloaded (the pool is then empty); -1
  // without a box when the file of sentence failIndex was removed before the
  // preload ended (another channel's DEL_CACHED_DATA).
  int PreLoadSentences(const std::vector<std::wstring>& urls, int& failIndex);

  // One package URL per entry, cut into total sentence slots (0..32767).
  // 0; -1 for a total out of range (nothing changed), a URL that cannot be
  // split (a box), any failed transfer or write, sentence files that would
  // take more than their bound on disk, a shut-down during the cut, and a
  // sentence file removed before the preload ends (failIndex names the
  // package; nothing of an earlier download is used); -2 for a malformed
  // package. After a failure the pool is empty.
  //
  // Both preloads: a failed one removes the files it downloaded and cut,
  // except names that another pool's lesson holds (the channels' pools share
  // the cache folder's names).
  int PreLoadPackedSentences(const std::vector<std::wstring>& urls, int total, int& failIndex);

  // ---- Sentences -------------------------------------------------------------

  // True when the sentence's record and tutor analysis exist, loading them
  // now if needed (a box tells when the file cannot be opened or read). A
  // failed load keeps nothing, so the next call starts again.
  bool LoadSentence(int index);

  // Makes index the current sentence, records whether sessionValue passes
  // the session check, loads the sentence and returns its TEACHER_WAVE
  // block, or an error element: 901 without a preload (a box; nothing
  // changes), 902 for an index outside the pool (no current sentence then)
  // or a sentence that cannot be loaded.
  std::wstring Renew(int index, int processTag, int sessionValue);

  // Frees every sentence, tutor analysis, grading and the MP3 student
  // record; the pool is then empty. Always true.
  bool ReleaseSentences();

  // ---- Grading ---------------------------------------------------------------

  // Grades a take against the candidate sentences (the page's indexes,
  // passed on unchanged) and returns the SCORE reply, or the failure reply
  // "<FlashGame APReturn='SCORE' Score='-1' />". The first candidate must be
  // a loaded sentence of the pool; later candidates outside the pool or not
  // loaded are left out. matched receives the sentence the engine matched.
  // The engine filters samples in place; the pool keeps a copy of them as
  // they stand afterwards (LastStudentSamples). detailed (GradeFile) adds the
  // tutor's and the take's envelopes and keeps the engine's phonemes.
  std::wstring GradeStudentUtterance(int16_t* samples, int count,
                                     std::span<const uint32_t> candidates, int& matched,
                                     bool detailed);

  // Grades an MP3 take against one sentence file in a one-sentence pool
  // (sentence 0, current). Empty text, after a line on the error stream,
  // when the MP3 file cannot be opened. Only regular files are read: a FIFO
  // or device is refused, never waited on.
  std::wstring GradeStudentMP3File(const std::wstring& tutorPath, const std::wstring& studentPath);
  // The same for files the caller opened, by a walk of its own (null: the
  // file cannot be opened); the names are for the messages. The sentence is
  // read from that file only: no later load opens it again by name.
  std::wstring GradeStudentMP3File(std::FILE* tutor, const std::string& tutorName, std::FILE* student,
                                   const std::string& studentName);

  // ---- Playback ----------------------------------------------------------------

  // Plays the tutor of sentence index (-1: the current one), whole (word -1)
  // or one word, at a speed of 0.25 to 4. The length in ms; -3 without an
  // output device; -1 for an index or word outside the sentence, a sentence
  // that cannot be loaded, a bad speed or a refused sound; 0 without a
  // preload (a box).
  int PlayTeacherWave(int index, int word, float speed);

  // Plays the student's WAV file at normal speed, whole (word -1) or one word
  // located by the sentence's last grading. The length in ms; -3 without an
  // output device; -1 when the word cannot be located (no grading, index or
  // word outside). A file that cannot be read plays nothing (0 ms).
  int PlayStudentWave(int index, int word, const std::wstring& path);

  // ---- State the command handler reads ---------------------------------------

  CWaveOut& Player() { return m_player; }
  bool IsPreloaded() const { return m_preloaded; }
  int SentenceCount() const { return m_sentenceCount; }
  int CurrentSentence() const { return m_currentSentence; }
  // Null for an index outside the pool or a sentence not loaded (graded).
  ZWVFile* Record(int index) const;
  AlignedAudio* Tutor(int index) const;
  GradedAudio* Grading(int index) const;
  // The last take handed to grading, as it stood afterwards.
  const std::vector<int16_t>& LastStudentSamples() const { return m_lastStudentSamples; }
  bool SessionCheckPassed() const { return m_sessionCheckPassed; }
  const std::vector<std::string>& LocalPaths() const { return m_localPaths; }

 private:
  bool InPool(int64_t index) const { return m_preloaded && index >= 0 && index < m_sentenceCount; }
  // LoadSentence's work once the sentence's file is open; name is for the boxes.
  bool LoadSentenceFrom(int index, std::FILE* file, const std::string& name);
  // Drops the sentences and makes total empty slots (the preloaded state).
  void StartSentences(int total);
  int DownloadPackage(const std::string& url, int total, int& failIndex, int urlIndex);
  int CutPackage(const std::string& packagePath, const std::string& stem, int total, int urlIndex);
  // The first sentence whose file is gone (after a line on the error
  // stream), or -1 when every sentence with a path has its file.
  int FirstMissingFile() const;
  std::wstring GradeChecked(int16_t* samples, int count, std::span<const uint32_t> candidates,
                            int& matched, bool detailed);
  std::unique_ptr<GradedAudio> GradeAgainstCandidates(int16_t* samples, int count,
                                                      std::span<const uint32_t> candidates,
                                                      int& matched);
  std::array<int, 5> DecoyScores();
  // The files of the last single-file preload are still the ones it wrote.
  bool LastFilesUnchanged() const;
  // The preload in progress wrote path (a download or a sentence file cut
  // from a package); the name is this pool's until released.
  void Wrote(const std::string& path);
  // The pool no longer holds the names its preload wrote.
  void DropClaims();
  // After a failed preload: removes what it wrote that no other pool holds.
  void TakeBackWritten();
  int PlayWordOf(AlignedAudio& utterance, int word, const short* samples, unsigned count,
                 float speed);

  CFileManager m_fileManager;  // first: the cache folder below comes from it
  int m_sentenceCount = 0;
  int m_currentSentence = -1;
  std::vector<std::wstring> m_lastUrls;   // of the last single-file preload; empty otherwise
  // Device, inode, size and change time (s, ns) of each file of that preload.
  using FileStamp = std::array<int64_t, 5>;
  std::vector<FileStamp> m_lastFiles;
  std::string m_cacheFolder;              // UTF-8, ending in '/'
  std::vector<std::string> m_localPaths;  // per sentence; empty without a file
  std::vector<int> m_pathOwners;          // package preload: the URL that gave each file
  std::vector<std::string> m_written;     // what the last preload wrote (claimed)
  bool m_openByName = true;  // false while the sentence file came opened from the caller
  CWaveOut m_player;
  bool m_preloaded = false;
  std::vector<std::unique_ptr<ZWVFile>> m_pRezi;
  std::vector<std::unique_ptr<AlignedAudio>> m_tutors;
  std::vector<std::unique_ptr<GradedAudio>> m_gradings;
  std::vector<int16_t> m_lastStudentSamples;
  std::unique_ptr<ZWVFile> m_mp3Student;
  bool m_sessionCheckPassed = false;
  std::minstd_rand m_decoys;
  std::array<int, 5> m_lastDecoys{};
};
