#include "platform/settings/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/base/Diagnostics.h"
#include "platform/files/FileIo.h"
#include "platform/files/RegularFile.h"
#include "platform/folders/Folders.h"

namespace pemu {
namespace {

using Json = nlohmann::json;

struct Store {
  std::mutex mutex;
  bool loaded = false;
  Json document = Json::object();
  SettingsFileState state;
  std::set<std::string, std::less<>> reportedKeys;
};

Store& TheStore() {
  static Store store;
  return store;
}

// Accepts every event and notes where the parser gave up: the byte offset of
// a syntax error, or of a number too large for a double.
struct ErrorLocator : nlohmann::json_sax<Json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    byte = position;
    tooLarge = error.id == kNumberOverflow;
    return false;
  }
  static constexpr int kNumberOverflow = 406;  // out_of_range.406: a number beyond a double's range
  std::size_t byte = 0;
  bool tooLarge = false;
};

// The document of a settings text, or an empty object and the problem.
Json ParseText(std::string_view text, std::string* problem) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    ErrorLocator locator;
    Json::sax_parse(text, &locator);
    *problem = (locator.tooLarge ? "has a number too large (byte " : "is not valid JSON (byte ") +
               std::to_string(locator.byte) + ")";
    return Json::object();
  }
  if (!document.is_object()) {
    *problem = "does not hold a JSON object";
    return Json::object();
  }
  return document;
}

// Why the file at path cannot be read as settings, once opening it failed.
std::string UnreadableProblem(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "cannot be read";
  // A folder opens as a stream that reads nothing, which would parse as an
  // empty file; a FIFO or device would hold the start until someone writes.
  if (S_ISDIR(status.st_mode)) return "is a folder";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  return "cannot be read";
}

// Reads and parses the file; reports a file that exists but cannot be used.
// Problems name the byte offset only, since the text around it may be a secret.
Json ReadDocument(const std::string& path, SettingsFileState* state) {
  state->path = path;
  std::error_code ignored;
  state->found = !path.empty() && std::filesystem::exists(path, ignored);
  if (!state->found) return Json::object();
  const int fd = OpenRegularFile(AT_FDCWD, path.c_str());
  if (fd < 0) {
    state->problem = UnreadableProblem(path);
  } else {
    std::string text;
    const bool read = ReadAll(fd, text.max_size(), text);
    ::close(fd);
    if (!read) {
      state->problem = "cannot be read";
    } else {
      Json document = ParseText(text, &state->problem);
      if (state->problem.empty()) return document;
    }
  }
  DiagError() << "Settings: \"" << path << "\" " << state->problem << "; using the defaults\n";
  return Json::object();
}

void LoadOnce(Store& store) {
  if (store.loaded) return;
  store.state = {};
  store.document = ReadDocument(Settings::FilePath(), &store.state);
  store.loaded = true;
}

}  // namespace

std::string SettingsTextProblem(std::string_view text) {
  std::string problem;
  ParseText(text, &problem);
  return problem;
}

namespace {

// Calls read(value) with the key's value under the lock when the key is set.
// read returns false for a value of the wrong type, which is reported once.
template <typename Read>
void Lookup(std::string_view key, const char* expected, Read read) {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  LoadOnce(store);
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

SettingsFileState Settings::FileState() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  LoadOnce(store);
  return store.state;
}

void Settings::Reload() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  store.loaded = false;
  store.document = Json::object();
  store.reportedKeys.clear();
}

std::string Settings::TypeName(std::string_view key) {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  LoadOnce(store);
  auto found = store.document.find(key);
  return found == store.document.end() ? std::string() : std::string(found->type_name());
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
