// What a second start sends the running instance over its socket: the
// decoder, fed the bytes in two pieces, never reads past its limit, and a
// message it accepts encodes back to the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/core/HandOver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  HandOverDecoder decoder;
  decoder.Feed(bytes.substr(0, cut));
  const HandOverDecoder::Status status = decoder.Feed(bytes.substr(cut));
  if (status != HandOverDecoder::Status::kComplete) return 0;

  const std::optional<std::string> again = EncodeHandOver(decoder.arguments());
  if (!again || again->size() > kMaxHandOverBytes + 4 || *again != bytes) __builtin_trap();
  return 0;
}
