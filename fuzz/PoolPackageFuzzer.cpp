// Sentence packages as the sentence pool cuts a downloaded one: the streaming
// reader walks the entries over a read-only stream and each entry it hands
// over is copied out. An entry must lie wholly inside the package, its
// indexes inside the lesson, and its copy must be its bytes. Then the cut
// into sentence files, with and without files that can be shared: each index
// gets one name, holding the last entry that names it, with at most one link
// and one file made for it; what is written stays within the package's size
// when files can be shared and within the bound when they must be copied.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "app/lesson/SentencePackage.h"
#include "fuzz/FuzzInput.h"

namespace {

constexpr int kTotal = 100;

// Sentence files in memory, sharing as a file system with or without links;
// counts every file and link the cut asks for.
class CountingFiles : public SentenceFileSink {
 public:
  explicit CountingFiles(bool canShare) : canShare_(canShare) {}
  bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy,
             int64_t&) override {
    ++operations;
    std::string file;
    if (!copy([&](const char* bytes, size_t n) {
          written += static_cast<int64_t>(n);
          return file.append(bytes, n), true;
        })) {
      return false;
    }
    Name(index, std::move(file));
    return true;
  }
  bool Share(int writtenIndex, int index) override {
    ++operations;
    if (!canShare_) return false;
    const auto it = files.find(writtenIndex);
    if (it == files.end()) __builtin_trap();  // shares a file never written
    Name(index, it->second);
    return true;
  }

  std::map<int, std::string> files;
  int64_t written = 0;
  int operations = 0;

 private:
  void Name(int index, std::string file) {
    if (!files.emplace(index, std::move(file)).second) __builtin_trap();  // named twice
  }
  bool canShare_;
};

void CheckCut(const uint8_t* data, size_t size, bool canShare,
              const std::map<int, std::string>& expected, int walk) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return;
  CountingFiles files(canShare);
  int64_t reported = -1;
  const int result = SentencePackage(stream.get()).Cut(kTotal, files, &reported);
  if (reported != files.written) __builtin_trap();
  if (files.operations > 2 * static_cast<int>(expected.size())) __builtin_trap();
  const auto packageSize = static_cast<int64_t>(size);
  if (files.written > SentencePackage::WriteBound(packageSize)) __builtin_trap();
  if (canShare && (files.written > packageSize || result == SentencePackage::kTooLarge)) {
    __builtin_trap();
  }
  if (result != SentencePackage::kOk && result != SentencePackage::kTooLarge) {
    if (result != walk || files.operations != 0) __builtin_trap();  // refused before writing
    return;
  }
  if (walk != SentencePackage::kOk) __builtin_trap();
  if (result == SentencePackage::kOk && files.files != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return 0;
  SentencePackage package(stream.get());
  std::map<int, std::string> lastEntry;  // what each index's file must hold
  const int walk = package.ForEachEntry(kTotal, [&](const SentencePackage::Entry& entry) {
    if (entry.offset < 0 || entry.length < 0 ||
        entry.offset + entry.length > static_cast<int64_t>(size)) {
      __builtin_trap();
    }
    for (int index : entry.indexes) {
      if (index < 0 || index >= kTotal) __builtin_trap();
    }
    std::string copied;
    const bool whole = package.CopyEntry(entry, [&](const char* bytes, size_t n) {
      if (std::memcmp(bytes, data + entry.offset + copied.size(), n) != 0) __builtin_trap();
      copied.append(bytes, n);
      return true;
    });
    if (!whole || static_cast<int64_t>(copied.size()) != entry.length) __builtin_trap();
    for (int index : entry.indexes) lastEntry[index] = copied;
    return 0;
  });
  CheckCut(data, size, true, lastEntry, walk);
  CheckCut(data, size, false, lastEntry, walk);
  return 0;
}
