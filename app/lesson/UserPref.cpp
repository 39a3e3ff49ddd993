#include "app/lesson/UserPref.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/base/Text.h"
#include "platform/files/AtomicFile.h"
#include "platform/folders/Folders.h"

namespace {

using nlohmann::json;

std::recursive_mutex& FileMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::mutex g_hookMutex;
UserPrefWriteHook g_writeHook;

void BeforeWrite() {
  UserPrefWriteHook hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_writeHook;
  }
  if (hook) hook();
}

// The file's path as the program uses it; GetUserPrefPath is its wide form.
std::string Utf8Path(std::wstring_view fileName) {
  const std::string folder = pemu::CacheFolder();
  if (folder.empty()) return {};
  return folder + pemu::WideToUtf8(fileName);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

json Parse(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

std::string GetUserPrefKey(int32_t index) {
  switch (index) {
    case 0: return "PreScaleNormalize";
    case 1: return "AutoRecSignalLevel";
    case 2: return "AutoRecBgNoiseLevel";
    default: return {};
  }
}

std::wstring GetUserPrefPath(std::wstring_view fileName) { return pemu::Utf8ToWide(Utf8Path(fileName)); }

std::unique_lock<std::recursive_mutex> LockUserPref() {
  return std::unique_lock<std::recursive_mutex>(FileMutex());
}

UserPrefWriteHook SetUserPrefWriteHook(UserPrefWriteHook hook) {
  std::lock_guard lock(g_hookMutex);
  std::swap(g_writeHook, hook);
  return hook;
}

void InitUserPrefFile(std::wstring_view fileName) {
  const std::string path = Utf8Path(fileName);
  if (path.empty()) return;
  auto lock = LockUserPref();
  pemu::CreateFolders(pemu::CacheFolder());
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 ? info.st_size == 0 : errno == ENOENT) {
    pemu::WriteFileAtomically(path, kNewUserPrefText);
  }
}

float ParseUserPref(std::string_view text, int32_t index) {
  const std::string key = GetUserPrefKey(index);
  if (key.empty()) return -1.0f;
  const json doc = Parse(text);
  if (!doc.is_object()) return -1.0f;  // also a text that is no JSON
  const auto it = doc.find(key);
  if (it == doc.end()) return -1.0f;
  float value;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0f : 0.0f;
  } else if (it->is_number()) {
    value = static_cast<float>(it->get<double>());
  } else {
    return -1.0f;
  }
  return std::isfinite(value) ? value : -1.0f;
}

std::string UpdateUserPref(std::string_view text, std::initializer_list<UserPrefValue> values) {
  json doc = Parse(text);
  if (doc.is_discarded()) doc = json::object();
  for (const UserPrefValue& v : values) {
    const std::string key = GetUserPrefKey(v.index);
    if (!key.empty() && doc.is_object()) doc[key] = static_cast<double>(v.value);
  }
  return doc.dump();
}

float ReadUserPref(std::wstring_view fileName, int32_t index) {
  if (GetUserPrefKey(index).empty()) return -1.0f;
  const std::string path = Utf8Path(fileName);
  if (path.empty()) return -1.0f;
  auto lock = LockUserPref();
  const std::optional<std::string> text = ReadWhole(path);
  return text ? ParseUserPref(*text, index) : -1.0f;
}

void WriteUserPref(std::wstring_view fileName, int32_t index, float value) {
  WriteUserPref(fileName, {{index, value}});
}

void WriteUserPref(std::wstring_view fileName, std::initializer_list<UserPrefValue> values) {
  if (std::none_of(values.begin(), values.end(),
                   [](const UserPrefValue& v) { return !GetUserPrefKey(v.index).empty(); })) {
    return;
  }
  const std::string path = Utf8Path(fileName);
  if (path.empty()) return;
  auto lock = LockUserPref();
  BeforeWrite();
  pemu::WriteFileAtomically(path, UpdateUserPref(ReadWhole(path).value_or(std::string()), values));
}
