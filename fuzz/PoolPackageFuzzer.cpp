// Sentence packages as the sentence pool cuts a downloaded one: the streaming
// reader walks the entries over a read-only stream and each entry it hands
// over is copied out. An entry must lie wholly inside the package, its
// indexes inside the lesson, and its copy must be its bytes. Then the cut
// into sentence files, with and without files that can be shared: what it
// writes stays within the package's size when it can share and within the
// bound when it must copy.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/lesson/SentencePackage.h"
#include "fuzz/FuzzInput.h"

namespace {

// Counts what a cut writes; sharing as a file system with or without links.
class CountingFiles : public SentenceFileSink {
 public:
  explicit CountingFiles(bool canShare) : canShare_(canShare) {}
  bool Write(int, const std::function<bool(const SentencePackage::Sink&)>& copy) override {
    return copy([&](const char*, size_t n) { return written += static_cast<int64_t>(n), true; });
  }
  bool Share(int, int) override { return canShare_; }

  int64_t written = 0;

 private:
  bool canShare_;
};

void CheckCut(const uint8_t* data, size_t size, bool canShare, int total) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return;
  CountingFiles files(canShare);
  int64_t reported = -1;
  const int result = SentencePackage(stream.get()).Cut(total, files, &reported);
  if (reported != files.written) __builtin_trap();
  const auto packageSize = static_cast<int64_t>(size);
  if (files.written > SentencePackage::kMaxWriteFactor * packageSize) __builtin_trap();
  if (canShare && (files.written > packageSize || result == SentencePackage::kNotWritten)) {
    __builtin_trap();
  }
}

}  // namespace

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
  CheckCut(data, size, true, kTotal);
  CheckCut(data, size, false, kTotal);
  return 0;
}
