// The user preference file, userpref.json in the cache folder: one JSON
// object holding the recorder's calibration.
//
//   index  key                    meaning          new file
//   0      "PreScaleNormalize"    input gain       1.0
//   1      "AutoRecSignalLevel"   speech level     1000.0
//   2      "AutoRecBgNoiseLevel"  noise level      200.0
//
// Every rewrite replaces the whole file through a temporary file and a rename,
// so a reader sees the old file or the new one, never a part. The operations
// are serialised within the process by one lock, which a caller may also hold
// across several of them (LockUserPref).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr std::wstring_view kUserPrefFileName = L"userpref.json";

// The text of a new (empty) preference file.
inline constexpr std::string_view kNewUserPrefText =
    R"({"PreScaleNormalize":1.0,"AutoRecSignalLevel":1000.0,"AutoRecBgNoiseLevel":200.0})";

// The key of index 0, 1 or 2; empty for any other index.
std::string GetUserPrefKey(int32_t index);
// The cache folder followed by fileName; empty when there is no cache folder.
std::wstring GetUserPrefPath(std::wstring_view fileName);
// Creates the file with the new-file text when it is missing or empty; an
// existing file is never truncated. A file that cannot be had is left alone.
void InitUserPrefFile(std::wstring_view fileName);
// The number under the index's key as a float (true 1, false 0); -1 when the
// file cannot be read or parsed, the key is missing, or its value is not a
// finite number.
float ReadUserPref(std::wstring_view fileName, int32_t index);
// Sets the index's key to value, keeping the other keys, and rewrites the
// file compactly with sorted keys. A file that cannot be parsed becomes an
// object holding only this key; a top level that is not an object is written
// back unchanged. A file that cannot be written is left as it was.
void WriteUserPref(std::wstring_view fileName, int32_t index, float value);
// Sets several keys in one rewrite, as the calibration does.
struct UserPrefValue {
  int32_t index;
  float value;
};
void WriteUserPref(std::wstring_view fileName, std::initializer_list<UserPrefValue> values);

// Holds the process-wide lock of the preference file.
std::unique_lock<std::recursive_mutex> LockUserPref();

// Tests: called before each rewrite of the file, with the file's lock held,
// as a slow disk would hold the write. Returns the hook it replaces.
using UserPrefWriteHook = std::function<void()>;
UserPrefWriteHook SetUserPrefWriteHook(UserPrefWriteHook hook);

// The reader and writer on bytes already read, for the fuzz target and tests:
// the value the reader gives for index, and the text the writer would write
// (the text unchanged when no key is known).
float ParseUserPref(std::string_view text, int32_t index);
std::string UpdateUserPref(std::string_view text, std::initializer_list<UserPrefValue> values);
