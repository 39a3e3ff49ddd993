// Sentence packages as the sentence pool cuts a downloaded one: the streaming
// reader walks the entries over a read-only stream and each entry it hands
// over is copied out. An entry must lie wholly inside the package, its
// indexes inside the lesson, and its copy must be its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../app/lesson/SentencePackage.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kTotal = 100;
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return 0;
  SentencePackage package(stream.get());
  package.ForEachEntry(kTotal, [&](const SentencePackage::Entry& entry) {
    if (entry.offset < 0 || entry.length < 0 ||
        entry.offset + entry.length > static_cast<int64_t>(size)) {
      __builtin_trap();
    }
    for (int index : entry.indexes) {
      if (index < 0 || index >= kTotal) __builtin_trap();
    }
    int64_t copied = 0;
    const bool whole = package.CopyEntry(entry, [&](const char* bytes, size_t n) {
      if (std::memcmp(bytes, data + entry.offset + copied, n) != 0) __builtin_trap();
      copied += static_cast<int64_t>(n);
      return true;
    });
    if (!whole || copied != entry.length) __builtin_trap();
    return 0;
  });
  return 0;
}
