#include "app/lesson/StudentAudioUploader.h"

#include <system_error>

#include "app/lesson/KVRecorder.h"

namespace {

constexpr std::chrono::milliseconds kIdlePoll{10};

}  // namespace

StudentAudioUploader::~StudentAudioUploader() { AbortAll(); }

bool StudentAudioUploader::Start(UploadStudentAudioJob job) {
  if (job.indexes.size() > UploadStudentAudioJob::kMaxIndexes) {
    job.indexes.resize(UploadStudentAudioJob::kMaxIndexes);
  }
  std::lock_guard lock(mutex_);
  JoinFinished();
  if (cancel_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, done, job = std::move(job)]() mutable {
      KVRecorder::UploadThread(std::move(job), &cancel_);
      *done = true;
    });
    workers_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StudentAudioUploader::AbortAll() {
  cancel_ = true;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

bool StudentAudioUploader::WaitUntilIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      JoinFinished();
      if (workers_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdlePoll);
  }
}

void StudentAudioUploader::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}
