// The speech service's answer to one phrase, read for its status and text.
// The first two bytes choose the HTTP status the answer came with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/speech/RestRecognitionReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | data[1] << 8) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const pemu::speech::RestRecognitionReply reply = pemu::speech::ParseRestRecognitionReply(status, body);
  using Kind = pemu::speech::RestRecognitionReply::Kind;
  if (reply.kind != Kind::kCanceled && (status < 200 || status >= 300)) __builtin_trap();
  if (reply.details.size() > 100) __builtin_trap();  // one short diagnostic line
  for (char c : reply.details) {
    if (c == '\n' || c == '\r') __builtin_trap();
  }
  return 0;
}
