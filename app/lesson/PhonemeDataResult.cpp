#include "app/lesson/PhonemeDataResult.h"

#include "platform/base/Text.h"

namespace {

constexpr std::string_view kResultOpen = "<GenSentencePhonemeDataResult>";
constexpr std::string_view kResultClose = "</GenSentencePhonemeDataResult>";
constexpr std::string_view kPhonemeKey = "Phoneme";
constexpr std::size_t kValueOffset = 4;  // closing quote, colon, blank, opening quote

}  // namespace

std::wstring ParseGenSentencePhonemeDataResult(std::string_view reply) {
  const std::size_t open = reply.find(kResultOpen);
  if (open == std::string_view::npos) return {};
  const std::size_t innerStart = open + kResultOpen.size();
  const std::size_t close = reply.find(kResultClose, innerStart);
  if (close == std::string_view::npos) return {};
  const std::string_view inner = reply.substr(innerStart, close - innerStart);

  const std::size_t key = inner.find(kPhonemeKey);
  if (key == std::string_view::npos) return {};
  const std::size_t valueStart = key + kPhonemeKey.size() + kValueOffset;
  if (valueStart >= inner.size()) return {};
  const std::size_t valueEnd = inner.find('"', valueStart);
  if (valueEnd == std::string_view::npos) return {};
  return pemu::Utf8ToWide(inner.substr(valueStart, valueEnd - valueStart));
}
