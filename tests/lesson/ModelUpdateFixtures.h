// A lesson server for the engine model update on https loopback (its
// certificate signed by a CA the test makes), the installed and user model
// folders, and model files of every type made with the model writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lesson/EngineModelUpdate.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Text.h"
#include "tests/engine/TestModels.h"
#include "tests/http/TestCertificates.h"
#include "tests/lesson/ServiceTestSupport.h"

namespace model_update {

using Json = nlohmann::json;

constexpr uint32_t kFactor = 2654435761u;
constexpr uint32_t kOffset = 12345u;

inline uint32_t Checksum(int32_t key) { return static_cast<uint32_t>(key) * kFactor + kOffset; }

// A model file of the type with the given version: a network of the shape
// its classifier takes, or for the .sm files the version and a few bytes.
inline std::string ModelBytes(int type, int version) {
  static const int kShapes[kNumModelFileTypes][2] = {{195, 111}, {195, 99}, {195, 78}, {68, 5},
                                                     {16, 2},    {0, 0},    {0, 0},    {0, 0},
                                                     {624, 37},  {624, 33}, {624, 26}};
  if (IsSmModelFile(type)) {
    const auto v = static_cast<uint32_t>(version);
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff),
                       static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 24)} +
           "statistics of " + std::string(kModelFileNames[type]);
  }
  auto model = ConstantModel(kShapes[type][0], std::vector<double>(kShapes[type][1], 0.5));
  model->set_version(version);
  return model->save_binary_data();
}

// The version of the model the engine holds for the type; -1 when none.
inline int LiveVersion(int type) {
  EngineClassifiers& c = GetEngineClassifiers();
  switch (type) {
    case FrameClassifierEnglish: return c.GetFrameClassifier(English)->GetVersion();
    case FrameClassifierMandarin: return c.GetFrameClassifier(Mandarin)->GetVersion();
    case FrameClassifierJapanese: return c.GetFrameClassifier(Japanese)->GetVersion();
    case ToneClassifierMandarin: return c.GetToneClassifier().GetVersion();
    case UtteranceGoodness: return c.GetUGClassifier().GetVersion();
    case PhonClassifierEnglish: return c.GetPhonClassifier(English)->GetVersion();
    case PhonClassifierMandarin: return c.GetPhonClassifier(Mandarin)->GetVersion();
    case PhonClassifierJapanese: return c.GetPhonClassifier(Japanese)->GetVersion();
  }
  return -1;
}

// The lesson server: answers the update request through `answer` (given the
// request's key) and serves the files of `files` under /models/.
class LessonServer {
 public:
  LessonServer() : server_(Certificates().localCertificate, Certificates().localKey) {
    server_.server().Post(std::string(kDefaultModelUpdatePath),
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mutex_);
                            requests_.push_back(req.body);
                            const Json versions = Json::parse(req.body.substr(9), nullptr, false);
                            const int32_t key = versions.is_object() ? versions.value("key", 0) : 0;
                            res.set_content(answer ? answer(key) : "", "application/json");
                          });
    server_.server().Get(R"(/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      downloads_.push_back(req.matches[1]);
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
      } else {
        res.set_content(it->second, "application/octet-stream");
      }
    });
    server_.Start("https");
  }

  static const TestCertificates& Certificates() {
    static ScratchFolder folder;
    static TestCertificates certificates(folder);
    return certificates;
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Downloads() {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

  // Set before the update runs.
  std::function<std::string(int32_t key)> answer;
  std::map<std::string, std::string> files;

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> downloads_;
};

// The settings, folders and server of one update.
class ModelUpdateTest : public testing::Test {
 protected:
  ModelUpdateTest() {
    settings_.Write(Settings());
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(data_);
    for (int type = 0; type < kNumModelFileTypes; ++type) {
      ScratchFolder::WriteText(data_ + std::string(kModelFileNames[type]), ModelBytes(type, 5 + type));
    }
  }

  Json Settings() const {
    return {{"lessonServer", server_.Url("")},
            {"caFile", LessonServer::Certificates().ca},
            {"modelUpdateChecksumFactor", kFactor},
            {"modelUpdateChecksumOffset", kOffset},
            {"modelUpdateTimeoutMs", 20000}};
  }

  // An answer with the right checksum offering `models`.
  void Offer(const Json& models) {
    server_.answer = [models](int32_t key) {
      return Json{{"checksum", Checksum(key)}, {"models", models}}.dump();
    };
  }
  // An offer of a file that the server serves.
  Json Served(int type, const std::string& bytes) {
    const std::string name(kModelFileNames[type]);
    server_.files[name] = bytes;
    return {{"name", std::string(ModelShortName(type))},
            {"url", server_.Url("/models/" + name)},
            {"size", bytes.size()}};
  }

  void Update() {
    pemu::DiagCapture quiet;
    UpdateEngineModels(pemu::Utf8ToWide(user_), pemu::Utf8ToWide(data_));
    diagnostics_ = quiet.error();
  }
  std::string UserFile(int type) const {
    return ScratchFolder::ReadText(user_ + std::string(kModelFileNames[type]));
  }
  // The user folder holds the eleven model files and nothing else.
  void ExpectOnlyModelFiles() const {
    std::vector<std::string> names(kModelFileNames.begin(), kModelFileNames.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ScratchFolder::Names(user_), names);
  }

  ServiceSettings settings_;
  LessonServer server_;
  std::string diagnostics_;  // of the last update
  std::string user_ = settings_.folder().Path("share/Pemu10/");
  std::string data_ = settings_.folder().Path("bin/DataFiles/");
};

}  // namespace model_update
