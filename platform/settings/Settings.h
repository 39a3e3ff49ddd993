// The installation's settings: one JSON object in Pemu10.settings.json beside
// the executable, or in the file that PEMU_SETTINGS names. The keys are listed
// in docs/settings.md.
//
// The file is read once, on first use. A missing file gives every default; a
// file that is a folder, cannot be read or cannot be parsed (a number too
// large for a double included), or a value of the wrong type, gives the
// default and one diagnostic naming the file or the key (never the value:
// settings hold service keys). Unknown keys are ignored. Safe from any thread.
//
//   std::string server = pemu::Settings::GetString(pemu::kLessonServerKey);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pemu {

inline constexpr std::string_view kSettingsFileName = "Pemu10.settings.json";

// Keys read by the platform layer and by more than one subsystem.
inline constexpr std::string_view kSupportAddressKey = "supportAddress";
inline constexpr std::string_view kLessonServerKey = "lessonServer";
inline constexpr std::string_view kCaFileKey = "caFile";

// What the first read made of the settings file.
struct SettingsFileState {
  std::string path;     // the file read; empty when none can be named
  bool found = false;   // it exists
  std::string problem;  // why it gave only defaults, e.g. "is not valid JSON (byte 17)"; empty when usable
};

// Why `text` cannot be the settings file ("" when it can): "is not valid
// JSON (byte <offset>)", "has a number too large (byte <offset>)" or "does
// not hold a JSON object". Never quotes it. (A file's state may also say
// "is a folder" or "cannot be read".)
std::string SettingsTextProblem(std::string_view text);

class Settings {
 public:
  // $PEMU_SETTINGS when set, else the settings file beside the executable.
  static std::string FilePath();

  // Reads the file again (the program never needs to; tests change it).
  static void Reload();

  // The file's path, whether it exists and what was wrong with it.
  static SettingsFileState FileState();

  // The JSON type of the key's value ("string", "number", "boolean", "null",
  // "array", "object"); empty when the file does not set the key.
  static std::string TypeName(std::string_view key);

  static std::string GetString(std::string_view key, std::string_view fallback = {});
  static std::int64_t GetInt(std::string_view key, std::int64_t fallback);
  static double GetDouble(std::string_view key, double fallback);  // any JSON number
  static bool GetBool(std::string_view key, bool fallback);
  // An array of strings; the default is an empty list.
  static std::vector<std::string> GetStringList(std::string_view key);
};

}  // namespace pemu
