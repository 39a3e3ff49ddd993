#include "app/lesson/EngineModelUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/lesson/ModelUpdateReply.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/files/AtomicFile.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpUrl.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr const char* kUserAgent = "kivo";
constexpr std::int64_t kMaxReplyBytes = std::int64_t{1} << 20;
constexpr std::int64_t kDefaultTimeoutMs = 15000;
constexpr std::chrono::milliseconds kConnectTimeout{5000};

std::string PathOf(const std::wstring& folder, int type) {
  return pemu::WideToUtf8(folder) + std::string(kModelFileNames[type]);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::int64_t> FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

// Copies from to `to` through a temporary file and a rename.
bool CopyFileAtomically(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  pemu::AtomicFile out;
  if (!in || !out.Open(to, 0644)) return false;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0 && !out.Write(buffer, static_cast<std::size_t>(in.gcount()))) return false;
  }
  return in.eof() && out.Commit();
}

int32_t FileVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[4];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

// Loads one file into the engine after checking it, so that a bad file never
// empties a classifier that holds a model.
bool LoadCheckedModel(const std::string& path, int type) {
  return AnalyzedAudio::CheckModelFile(path, type) >= 0 &&
         AnalyzedAudio::LoadModelFile(path, type) >= 0;
}

void LoadModelFile(const std::wstring& folder, const std::wstring& fallbackFolder, int type) {
  if (IsSmModelFile(type)) return;
  const std::string path = PathOf(folder, type);
  if (LoadCheckedModel(path, type)) return;
  if (fallbackFolder.empty()) return;
  const std::string installed = PathOf(fallbackFolder, type);
  if (AnalyzedAudio::CheckModelFile(installed, type) < 0) return;
  pemu::DiagError() << "UpdateEngineModels(): " << path
                    << " is not a valid model; replacing it with the installed file\n";
  if (CopyFileAtomically(installed, path)) LoadCheckedModel(path, type);
}

// Downloads and puts in place the file of one offer; false when the old file
// stays.
bool TakeOffer(const ModelOffer& offer, const std::string& path, int type) {
  const std::optional<pemu::HttpUrl> url = pemu::ParseHttpUrl(offer.url);
  if (!url || url->scheme != "https" || !offer.size) {
    pemu::DiagError() << "UpdateEngineModels(): the offer of " << offer.name
                      << " has no https url or no size\n";
    return false;
  }
  // Checked under its temporary name before it replaces the old file. Model
  // files are readable by all, as installed ones.
  pemu::AtomicFile out;
  if (!out.Open(path, 0644)) {
    pemu::DiagError() << "UpdateEngineModels(): " << out.error() << "\n";
    return false;
  }
  pemu::HttpOptions options;
  options.userAgent = kUserAgent;
  options.maxBodyBytes = *offer.size;  // the download stops at the promised size
  const pemu::HttpResponse download = pemu::HttpClient::DownloadInto(offer.url, out, options);
  if (!download.ok()) {
    pemu::DiagError() << "UpdateEngineModels(): " << download.error << "\n";
    return false;
  }
  const std::string temporary = out.temporaryPath();
  const bool valid = FileSize(temporary) == offer.size &&
                     (IsSmModelFile(type) || AnalyzedAudio::CheckModelFile(temporary, type) >= 0);
  if (!valid) {
    pemu::DiagError() << "UpdateEngineModels(): the download of " << offer.name
                      << " is not a valid model of its size; keeping the old file\n";
    return false;
  }
  if (!out.Commit()) {
    pemu::DiagError() << "UpdateEngineModels(): " << out.error() << "\n";
    return false;
  }
  if (!IsSmModelFile(type)) AnalyzedAudio::LoadModelFile(path, type);
  return true;
}

}  // namespace

std::string_view ModelShortName(int type) {
  const std::string_view name = kModelFileNames[type];
  return name.substr(0, name.find('.'));
}

bool IsSmModelFile(int type) { return type >= SmEnglish && type <= SmJapanese; }

int32_t ProcessTagOf(int64_t processId) { return static_cast<int32_t>(processId % 32767) + 1; }

int32_t ModelUpdateKey() { return ProcessTagOf(::getpid()); }

std::optional<uint32_t> ModelUpdateChecksum(int32_t key) {
  constexpr std::int64_t kMax = std::numeric_limits<uint32_t>::max();
  const std::int64_t factor = pemu::Settings::GetInt(kModelChecksumFactorKey, -1);
  const std::int64_t offset = pemu::Settings::GetInt(kModelChecksumOffsetKey, -1);
  if (factor < 0 || factor > kMax || offset < 0 || offset > kMax) return std::nullopt;
  return static_cast<uint32_t>(static_cast<uint32_t>(key) * static_cast<uint32_t>(factor) +
                               static_cast<uint32_t>(offset));
}

std::string ModelUpdateUrl() {
  const std::string server = pemu::Settings::GetString(pemu::kLessonServerKey);
  if (server.empty()) return {};
  const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(server);
  return (parts ? parts->origin : server) +
         pemu::Settings::GetString(kModelUpdatePathKey, kDefaultModelUpdatePath);
}

void CopyMissingModelFiles(const std::wstring& userFolder, const std::wstring& dataFolder) {
  for (int type = 0; type < kNumModelFileTypes; ++type) {
    const std::string path = PathOf(userFolder, type);
    if (!FileExists(path)) CopyFileAtomically(PathOf(dataFolder, type), path);
  }
}

std::string BuildModelVersionsBody(const std::wstring& userFolder, int32_t key) {
  nlohmann::json models = nlohmann::json::array();
  for (int type = 0; type < kNumModelFileTypes; ++type) {
    models.push_back({{"name", std::string(ModelShortName(type))},
                      {"ver", std::to_string(FileVersion(PathOf(userFolder, type)))}});
  }
  const nlohmann::json versions = {{"key", key}, {"models", std::move(models)}};
  return "Versions=" + versions.dump();
}

bool PostModelRequest(const std::string& url, const std::string& body, std::string& reply) {
  const std::optional<pemu::HttpUrl> parts = pemu::ParseHttpUrl(url);
  if (!parts) {
    pemu::ShowMessageBox({.text = "Error: Cannot parse URL <" + url +
                                  "> in KVRecorder::UploadAFileByHTTP() \n" +
                                  pemu::SupportRequestLine(),
                          .icon = pemu::BoxIcon::kError});
    return false;
  }
  if (parts->scheme != "https") {
    pemu::DiagError() << "UpdateEngineModels(): the lesson server is not https; no update\n";
    return false;
  }
  pemu::HttpOptions options;
  options.userAgent = kUserAgent;
  options.followRedirects = false;
  options.totalTimeout = std::chrono::milliseconds(
      std::max<std::int64_t>(1, pemu::Settings::GetInt(kModelUpdateTimeoutKey, kDefaultTimeoutMs)));
  options.connectTimeout = std::min(kConnectTimeout, options.totalTimeout);
  options.stallTimeout = options.totalTimeout;
  options.maxBodyBytes = kMaxReplyBytes;
  const pemu::HttpResponse answer = pemu::HttpClient::Post(url, kFormType, body, options);
  if (!answer.error.empty()) {
    pemu::DiagError() << "UpdateEngineModels(): " << answer.error << "\n";
    return false;
  }
  std::optional<std::string> text = ExtractModelReplyText(answer.body);
  if (!text) return false;
  reply = std::move(*text);
  return true;
}

void LoadModelFiles(const std::wstring& folder, const std::wstring& fallbackFolder) {
  for (int type = 0; type < kNumModelFileTypes; ++type) LoadModelFile(folder, fallbackFolder, type);
}

void UpdateEngineModels(const std::wstring& userFolder, const std::wstring& dataFolder) {
  if (userFolder.empty()) {
    LoadModelFiles(dataFolder);
    return;
  }
  CopyMissingModelFiles(userFolder, dataFolder);
  const int32_t key = ModelUpdateKey();
  const std::optional<uint32_t> checksum = ModelUpdateChecksum(key);
  const std::string url = ModelUpdateUrl();
  std::string text;
  if (url.empty() || !checksum) {
    pemu::DiagError() << "UpdateEngineModels(): no lesson server or checksum settings; no update\n";
  } else if (PostModelRequest(url, BuildModelVersionsBody(userFolder, key), text)) {
    const std::optional<ModelUpdateReply> reply = ParseModelUpdateReply(text);
    if (reply && reply->checksum == *checksum) {
      for (int type = 0; type < kNumModelFileTypes; ++type) {
        const ModelOffer* offer = reply->Find(ModelShortName(type));
        if (!offer || !TakeOffer(*offer, PathOf(userFolder, type), type)) {
          LoadModelFile(userFolder, dataFolder, type);
        }
      }
      return;
    }
    pemu::DiagError() << "UpdateEngineModels(): the answer is not the lesson server's; no update\n";
  }
  LoadModelFiles(userFolder, dataFolder);
}
