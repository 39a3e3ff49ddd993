// A lesson server on loopback for one test: serves byte strings by request
// target (path with query), counts the requests of each target, and can
// answer a target with an error status or a body cut short of its length.
//
//   LessonServer server;
//   server.Put("/u1/s0.vda", bytes);
//   pool.PreLoadSentences({server.Url(L"/u1/s0.vda")}, failIndex);
//   EXPECT_EQ(server.Requests("/u1/s0.vda"), 1);
//
//   server.PutHeld("/slow.vda", bytes);   // half now, the rest after Release()
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/Text.h"

class LessonServer {
 public:
  LessonServer() {
    // One request at a time: the library's own worker threads hand memory
    // to one another in ways ThreadSanitizer cannot see, and no test needs
    // the server itself to be concurrent.
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request.target, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LessonServer() {
    Release();
    server_.stop();
    thread_.join();
  }
  LessonServer(const LessonServer&) = delete;
  LessonServer& operator=(const LessonServer&) = delete;

  void Put(const std::string& target, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[target] = {std::move(bytes), 200, false};
  }
  // Answers target with a status and no body.
  void Fail(const std::string& target, int status) {
    std::lock_guard lock(mutex_);
    files_[target] = {std::string(), status, false};
  }
  // Announces the whole length of bytes but closes the connection after
  // half of them.
  void PutCut(const std::string& target, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[target] = {std::move(bytes), 200, true};
  }

  // Sends half of bytes at once and the rest only after Release() (or ten
  // seconds): a slow download whose temporary file a test can look at.
  void PutHeld(const std::string& target, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[target] = {std::move(bytes), 200, false, true};
    released_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    releasedChanged_.notify_all();
  }

  int Requests(const std::string& target) const {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(target);
    return it == requests_.end() ? 0 : it->second;
  }
  int AllRequests() const {
    std::lock_guard lock(mutex_);
    int all = 0;
    for (const auto& [target, count] : requests_) all += count;
    return all;
  }

  int port() const { return port_; }
  std::string UrlUtf8(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::wstring Url(const std::string& target) const { return pemu::Utf8ToWide(UrlUtf8(target)); }

 private:
  struct File {
    std::string bytes;
    int status = 200;
    bool cut = false;
    bool held = false;
  };

  void Answer(const std::string& target, httplib::Response& response) {
    File file;
    {
      std::lock_guard lock(mutex_);
      ++requests_[target];
      const auto it = files_.find(target);
      if (it == files_.end()) {
        response.status = 404;
        return;
      }
      file = it->second;
    }
    response.status = file.status;
    if (file.status != 200) return;
    if (file.held) {
      response.set_content_provider(
          file.bytes.size(), "application/octet-stream",
          [this, bytes = file.bytes](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t half = bytes.size() / 2;
            if (offset < half) return sink.write(bytes.data(), half);
            std::unique_lock lock(mutex_);
            releasedChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            lock.unlock();
            return sink.write(bytes.data() + half, bytes.size() - half);
          });
      return;
    }
    if (!file.cut) {
      response.set_content(file.bytes, "application/octet-stream");
      return;
    }
    response.set_content_provider(
        file.bytes.size(), "application/octet-stream",
        [bytes = file.bytes](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) sink.write(bytes.data(), bytes.size() / 2);
          return offset == 0 ? true : false;
        });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, int> requests_;
  bool released_ = true;
  std::condition_variable releasedChanged_;
};
