// The reader and writer of userpref.json on any bytes the file may hold. The
// reader gives a finite value or -1 for every key; the writer's text always
// reads back: the value it set, or the document unchanged when its top level
// is not an object.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/lesson/UserPref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int32_t index = -1; index <= 3; ++index) {
    const float value = ParseUserPref(text, index);
    const bool known = index >= 0 && index <= 2;
    if (!std::isfinite(value) || (!known && value != -1.0f)) __builtin_trap();
  }

  const std::string written = UpdateUserPref(text, {{1, 2.3f}, {7, 1.0f}});
  const nlohmann::json before = nlohmann::json::parse(text, nullptr, false);
  const nlohmann::json after = nlohmann::json::parse(written, nullptr, false);
  if (after.is_discarded()) __builtin_trap();
  if (before.is_discarded() || before.is_object()) {
    if (ParseUserPref(written, 1) != 2.3f) __builtin_trap();
  } else if (after != before) {
    __builtin_trap();
  }
  return 0;
}
