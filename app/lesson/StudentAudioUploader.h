// Uploads of the learner's saved takes (UPLOAD_STUDENT_AUDIO). The command
// handler fills an UploadStudentAudioJob and hands it to its uploader, which
// runs KVRecorder::UploadThread on a worker thread of its own per job and
// replies at once; the uploads report problems only through message boxes.
//
//   UploadStudentAudioJob job{.url = url, .filePrefix = prefix, .indexes = {2, 5},
//                             .cacheFolder = recorder.GetCacheFolderPath(),
//                             .lastSavedIndex = recorder.GetLastSavedIndex()};
//   bool started = uploader.Start(std::move(job));  // UPLOAD_STUDENT_AUDIO_OK / _FAIL
//   ...
//   uploader.AbortAll();  // shut-down: transfers stop, every thread is joined
//
// The uploader owns its threads: finished ones are joined at the next Start,
// the rest by AbortAll or the destructor, which first stops their transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/lesson/UploadStudentAudioJob.h"

class StudentAudioUploader {
 public:
  StudentAudioUploader() = default;
  ~StudentAudioUploader();
  StudentAudioUploader(const StudentAudioUploader&) = delete;
  StudentAudioUploader& operator=(const StudentAudioUploader&) = delete;

  // Starts the job's thread (indexes after the 64th are dropped): false when
  // no thread can be made, or after AbortAll; the job is then discarded.
  bool Start(UploadStudentAudioJob job);
  // Stops the transfers in progress and every later one, and joins every
  // thread. Boxes never hold an upload thread (they do not wait off the GUI
  // thread), so this returns within the HTTP client's cancel latency.
  void AbortAll();
  // Waits at most limit until every job has ended; true when they have.
  bool WaitUntilIdle(std::chrono::milliseconds limit);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();  // mutex_ held

  std::mutex mutex_;
  std::vector<Worker> workers_;
  std::atomic<bool> cancel_{false};
};
