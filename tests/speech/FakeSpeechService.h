// A loopback fake of the cloud service's REST API for short audio: an https
// server (certificate signed by a CA the test makes, trusted through the
// caFile setting) that keeps every phrase request as it streams in and
// answers it as the test says. The real service is never reached.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings/Settings.h"
#include "tests/http/LoopbackServer.h"
#include "tests/http/TestCertificates.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

class FakeSpeechService {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string target;  // path and query
    std::string key;     // the Ocp-Apim-Subscription-Key header
    std::string contentType, transferEncoding, expect;
    std::string body = {};
    Clock::time_point firstBodyByte = {}, lastBodyByte = {};
  };
  struct Answer {
    int status = 200;
    std::string body = R"({"RecognitionStatus":"Success","DisplayText":"hello world","Offset":0,"Duration":1})";
    int gate = 0;  // answer only once Open(gate) was called (or the server stops)
  };

  FakeSpeechService() : server_(Certificates().localCertificate, Certificates().localKey) {
    env_.Set("PEMU_SETTINGS", settingsFolder_.Path("settings.json"));
    env_.UnsetProxies();
    WriteSettings("");
    server_.server().Post(R"(/speech/([a-z0-9-]+)/v1)", [this](const httplib::Request& req,
                                                                httplib::Response& res,
                                                                const httplib::ContentReader& read) {
      {
        std::lock_guard lock(mutex_);
        ++started_;
        streaming_ = 0;
        changed_.notify_all();
      }
      Request request{req.target, req.get_header_value("Ocp-Apim-Subscription-Key"),
                      req.get_header_value("Content-Type"), req.get_header_value("Transfer-Encoding"),
                      req.get_header_value("Expect")};
      read([&](const char* data, size_t n) {
        std::lock_guard lock(mutex_);
        if (request.body.empty()) request.firstBodyByte = Clock::now();
        request.lastBodyByte = Clock::now();
        request.body.append(data, n);
        streaming_ += n;
        changed_.notify_all();
        return true;
      });
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = answers_.empty() ? Answer() : answers_.front();
        if (!answers_.empty()) answers_.erase(answers_.begin());
      }
      if (answer.gate > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30),
                          [&] { return opened_ >= answer.gate || stopping_; });
      }
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
    });
    server_.Start("https");
  }
  ~FakeSpeechService() {
    Stop();
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }

  static const TestCertificates& Certificates() {
    static ScratchFolder folder;
    static TestCertificates certificates(folder);
    return certificates;
  }

  // The endpoint setting's form, with {region} in the path (the host must be
  // the loopback address).
  std::string Endpoint() const { return server_.Url("/speech/{region}/v1"); }
  // Answers of the next phrases, in order; then the default answer.
  void SetAnswers(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.Stop();
  }
  // Lets the answers of gates up to `gate` go.
  void Open(int gate) {
    {
      std::lock_guard lock(mutex_);
      opened_ = std::max(opened_, gate);
    }
    changed_.notify_all();
  }
  // The settings: the test CA and the given members ("\"key\":value,...").
  void WriteSettings(const std::string& members) {
    ScratchFolder::WriteText(settingsFolder_.Path("settings.json"),
                             "{" + members + (members.empty() ? "" : ",") + "\"caFile\":\"" +
                                 Certificates().ca + "\"}");
    pemu::Settings::Reload();
  }

  // Answered requests, once n have come (or after limit).
  std::vector<Request> Requests(size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    return requests_;
  }
  // Waits until n requests have begun.
  bool WaitForStarted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= n; });
  }
  // Waits until the latest request has brought at least n body bytes.
  bool WaitForStreamed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return streaming_ >= n; });
  }

 private:
  ScratchFolder settingsFolder_;
  ScopedEnv env_;
  LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<Answer> answers_;
  size_t streaming_ = 0;  // body bytes of the latest request
  size_t started_ = 0;
  int opened_ = 0;
  bool stopping_ = false;
};
