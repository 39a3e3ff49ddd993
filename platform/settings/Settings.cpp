#include "Settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Diagnostics.h"
#include "Folders.h"

namespace pemu {
namespace {

using Json = nlohmann::json;

struct Store {
  std::mutex mutex;
  bool loaded = false;
  Json document = Json::object();
  std::set<std::string, std::less<>> reportedKeys;
};

Store& TheStore() {
  static Store store;
  return store;
}

// Parses the file; reports a file that exists but cannot be used. Parse errors
// name the byte offset only, since the text around it may be a secret.
Json ReadDocument(const std::string& path) {
  std::error_code ignored;
  if (path.empty() || !std::filesystem::exists(path, ignored)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DiagError() << "Settings: cannot read \"" << path << "\"; using the defaults\n";
    return Json::object();
  }
  try {
    Json document = Json::parse(in);
    if (document.is_object()) return document;
    DiagError() << "Settings: \"" << path << "\" does not hold a JSON object; using the defaults\n";
  } catch (const Json::parse_error& error) {
    DiagError() << "Settings: \"" << path << "\" is not valid JSON (byte " << error.byte
                << "); using the defaults\n";
  }
  return Json::object();
}

// Calls read(value) with the key's value under the lock when the key is set.
// read returns false for a value of the wrong type, which is reported once.
template <typename Read>
void Lookup(std::string_view key, const char* expected, Read read) {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  if (!store.loaded) {
    store.document = ReadDocument(Settings::FilePath());
    store.loaded = true;
  }
  auto found = store.document.find(key);
  if (found == store.document.end() || read(*found)) return;
  if (store.reportedKeys.insert(std::string(key)).second) {
    DiagError() << "Settings: \"" << key << "\" must be " << expected << "; using the default\n";
  }
}

}  // namespace

std::string Settings::FilePath() {
  const char* path = std::getenv("PEMU_SETTINGS");
  if (path != nullptr && path[0] != '\0') return path;
  std::string folder = ExecutableFolder();
  return folder.empty() ? std::string() : folder + std::string(kSettingsFileName);
}

void Settings::Reload() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  store.loaded = false;
  store.document = Json::object();
  store.reportedKeys.clear();
}

std::string Settings::GetString(std::string_view key, std::string_view fallback) {
  std::string result(fallback);
  Lookup(key, "a string", [&](const Json& value) {
    if (!value.is_string()) return false;
    result = value.get<std::string>();
    return true;
  });
  return result;
}

std::int64_t Settings::GetInt(std::string_view key, std::int64_t fallback) {
  std::int64_t result = fallback;
  Lookup(key, "an integer", [&](const Json& value) {
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
    } else if (!value.is_number_integer()) {
      return false;
    }
    result = value.get<std::int64_t>();
    return true;
  });
  return result;
}

double Settings::GetDouble(std::string_view key, double fallback) {
  double result = fallback;
  Lookup(key, "a number", [&](const Json& value) {
    if (!value.is_number()) return false;
    result = value.get<double>();
    return true;
  });
  return result;
}

bool Settings::GetBool(std::string_view key, bool fallback) {
  bool result = fallback;
  Lookup(key, "true or false", [&](const Json& value) {
    if (!value.is_boolean()) return false;
    result = value.get<bool>();
    return true;
  });
  return result;
}

std::vector<std::string> Settings::GetStringList(std::string_view key) {
  std::vector<std::string> result;
  Lookup(key, "a list of strings", [&](const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& item : value) {
      if (!item.is_string()) return false;
    }
    for (const Json& item : value) result.push_back(item.get<std::string>());
    return true;
  });
  return result;
}

}  // namespace pemu
