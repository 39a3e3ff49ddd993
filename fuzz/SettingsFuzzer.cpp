// The settings file on any bytes it may hold, read through PEMU_SETTINGS as
// the program reads it: no input ends the program, a file with a problem
// gives every default, and the problem named is the one the text has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"
#include "platform/settings/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::BytePath file(data, size);
  if (file.path().empty()) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pemu::DiagCapture quiet;
  setenv("PEMU_SETTINGS", file.path().c_str(), 1);
  pemu::Settings::Reload();

  const pemu::SettingsFileState state = pemu::Settings::FileState();
  if (!state.found || state.problem != pemu::SettingsTextProblem(text)) __builtin_trap();
  const std::string timeout = "modelUpdateTimeoutMs";
  const double seconds = pemu::Settings::GetDouble(timeout, -1.5);
  const std::int64_t whole = pemu::Settings::GetInt(timeout, -7);
  const std::string server = pemu::Settings::GetString(pemu::kLessonServerKey, "none");
  const bool flag = pemu::Settings::GetBool("developer", true);
  const bool listEmpty = pemu::Settings::GetStringList("allowedOrigins").empty();
  if (!state.problem.empty() &&
      (seconds != -1.5 || whole != -7 || server != "none" || !flag || !listEmpty)) {
    __builtin_trap();
  }
  unsetenv("PEMU_SETTINGS");
  pemu::Settings::Reload();
  return 0;
}
