// The lesson server's answer to the engine model update, as the update reads
// it: cut to its JSON text, then read with every member's type checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/lesson/ModelUpdateReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> text = ExtractModelReplyText(answer);
  if (!text) return 0;
  if (text->find('\0') != std::string::npos) __builtin_trap();  // read past the first zero byte
  const std::optional<ModelUpdateReply> reply = ParseModelUpdateReply(*text);
  if (!reply) return 0;
  for (const ModelOffer& offer : reply->models) {
    if (offer.size && (*offer.size < 0 || *offer.size > ModelUpdateReply::kMaxModelBytes)) {
      __builtin_trap();  // a size the download must never be given
    }
    if (reply->Find(offer.name) == nullptr) __builtin_trap();
  }
  return 0;
}
