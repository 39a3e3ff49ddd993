// The phoneme web service's answer, searched as raw bytes for the phoneme
// sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/lesson/PhonemeDataResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::wstring phonemes = ParseGenSentencePhonemeDataResult(reply);
  // The result is a part of the answer: never longer, never holding a quote.
  if (phonemes.size() > size) __builtin_trap();
  if (phonemes.find(L'"') != std::wstring::npos) __builtin_trap();
  return 0;
}
