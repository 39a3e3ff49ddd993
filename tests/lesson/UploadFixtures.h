// The upload tests' lesson server on loopback: it keeps every upload request
// (headers and the multipart parts cpp-httplib reads from it) and answers as
// the test says; and takes in a cache folder, made by sox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/KVRecorder.h"
#include "app/lesson/StudentAudioUploader.h"
#include "platform/base/Text.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"
#include "tests/http/LoopbackServer.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace upload {

struct Upload {
  std::string contentType, contentLength, expect, userAgent;
  std::string body = {};      // as sent
  std::string fileName = {};  // of the "filename" part; empty when the body is not the form's
  std::string content = {};   // the MP3 bytes between the form's parts
};

class UploadServer {
 public:
  UploadServer() {
    // cpp-httplib's own multipart reader refuses the part header
    // Content-Transfer-Encoding that the lesson server's form takes, so the
    // body is kept raw (the request type is renamed before it is read) and
    // taken apart here.
    server_.server().set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      auto type = headers.find("Content-Type");
      if (type != headers.end()) {
        headers.emplace("X-Form-Type", type->second);
        headers.erase(type);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.server().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      Upload upload{req.get_header_value("X-Form-Type"), req.get_header_value("Content-Length"),
                    req.get_header_value("Expect"), req.get_header_value("User-Agent"), req.body};
      TakeApart(upload);
      std::string reply;
      {
        std::unique_lock lock(mutex_);
        uploads_.push_back(upload);
        reply = reply_;
        changed_.notify_all();
      }
      if (silent_) server_.Held(std::chrono::seconds(30));
      res.set_content(reply, "text/plain");
    });
    server_.Start();
  }

  std::wstring Url() const { return pemu::Utf8ToWide(server_.Url("/upload")); }
  int port() const { return server_.port(); }
  void Reply(const std::string& reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
  }
  void BeSilent() { silent_ = true; }
  void Stop() { server_.Stop(); }
  std::vector<Upload> Uploads(size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return uploads_.size() >= n; });
    return uploads_;
  }

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Upload> uploads_;
  std::string reply_ = "1";
  std::atomic<bool> silent_{false};

  // The file name and MP3 bytes of a body built as the upload builds it.
  static void TakeApart(Upload& upload) {
    const std::string suffix = KVRecorder::UploadBodySuffix();
    const std::string lead = std::string("--") + KVRecorder::kUploadBoundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"filename\"; filename=\"";
    const std::size_t nameEnd = upload.body.find(".mp3\"\r\n");
    if (upload.body.rfind(lead, 0) != 0 || nameEnd == std::string::npos ||
        upload.body.size() < suffix.size() ||
        upload.body.compare(upload.body.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return;
    }
    const std::string name = upload.body.substr(lead.size(), nameEnd + 4 - lead.size());
    const std::string stem = name.substr(0, name.size() - 4);
    std::size_t digits = stem.find_last_not_of("0123456789") + 1;
    if (digits > 0 && stem[digits - 1] == '-') --digits;
    if (digits == stem.size()) return;
    const std::string prefix =
        KVRecorder::UploadBodyPrefix(pemu::Utf8ToWide(stem.substr(0, digits)), std::stoi(stem.substr(digits)));
    if (upload.body.rfind(prefix, 0) != 0) return;
    upload.fileName = name;
    upload.content = upload.body.substr(prefix.size(), upload.body.size() - prefix.size() - suffix.size());
  }
};

class UploadTest : public testing::Test {
 protected:
  UploadTest() {
    env_.UnsetProxies();
    ScratchFolder::WriteText(folder_.Path("settings.json"), R"({"supportAddress":"help@example.org"})");
    env_.Set("PEMU_SETTINGS", folder_.Path("settings.json"));
    pemu::Settings::Reload();
  }
  ~UploadTest() override {
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }

  // KivoAutoRecord<index>.wav: a tone of the given length.
  void MakeTake(int index, double seconds) {
    const std::string path = folder_.Path("KivoAutoRecord" + std::to_string(index) + ".wav");
    ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", path + ".tmp.wav", "synth",
                            std::to_string(seconds), "sine", "300", "vol", "0.3"}));
    std::rename((path + ".tmp.wav").c_str(), path.c_str());  // complete, as the recorder saves
  }
  UploadStudentAudioJob Job(std::vector<int32_t> indexes, const std::wstring& prefix = L"s") const {
    return {.url = server_.Url(), .filePrefix = prefix, .indexes = std::move(indexes),
            .cacheFolder = pemu::Utf8ToWide(folder_.path()), .lastSavedIndex = 0};
  }
  // Seconds of audio an MP3 holds, as mpg123 decodes it; -1 when it does not.
  double DecodedSeconds(const std::string& mp3) const {
    const std::string in = folder_.Path("check.mp3"), out = folder_.Path("check.wav");
    ScratchFolder::WriteText(in, mp3);
    if (!RunProgram({"mpg123", "-q", "-w", out, in})) return -1;
    const std::string wav = ScratchFolder::ReadText(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return wav.size() > 44 ? (wav.size() - 44) / 2.0 / 22050.0 : -1;
  }

  ScratchFolder folder_;
  ScopedEnv env_;
  UploadServer server_;
  std::shared_ptr<pemu::RecordingNotifier> boxes_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier notifier_{boxes_};
  StudentAudioUploader uploader_;
};

}  // namespace upload
