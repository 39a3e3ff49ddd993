// Reads a sentence package (`.vdas`, layout in docs/sentence-files.md) from
// an open file without holding it in memory: the header and each entry's
// length and references are read and checked, the entry's bytes are only
// located, and CopyEntry streams them out afterwards. A package of hundreds
// of megabytes is cut into its sentence files with one small buffer.
//
//   SentencePackage package(file);
//   int result = package.ForEachEntry(total, [&](const SentencePackage::Entry& e) {
//     ... package.CopyEntry(e, sink) for each of e.indexes ...
//   });
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

class SentencePackage {
 public:
  static constexpr int kMaxVersion = 1;
  static constexpr int kMaxFileCount = 1000;
  // An entry is a sentence file, and no sentence file is larger.
  static constexpr int64_t kMaxEntryBytes = int64_t{64} << 20;

  enum Result : int {
    kOk = 0,
    kUnreadable = -1,  // the file cannot be read at all
    kMalformed = -2,   // a header field out of range, an entry past the end, a bad index
  };

  // One sentence file of the package: where its bytes lie and the sentence
  // indexes that use it, each checked to lie in 0..total-1.
  struct Entry {
    int64_t offset = 0;
    int64_t length = 0;
    std::vector<int> indexes;
  };

  // Called for every entry in order; a non-zero result stops the walk and is
  // returned by ForEachEntry.
  using EntryHandler = std::function<int(const Entry&)>;
  // Receives a copy in pieces; false stops the copy.
  using Sink = std::function<bool(const char* bytes, size_t size)>;

  // The file stays the caller's; reading starts at its beginning.
  explicit SentencePackage(std::FILE* file) : m_file(file) {}

  // Walks the package. An entry is handed over only after all of it (bytes,
  // reference count and indexes) has been read and checked, so a handler
  // never writes for an entry that turns out to be malformed. A package whose
  // file count is 0 or less has no entries.
  int ForEachEntry(int total, const EntryHandler& handler);

  // Streams the entry's bytes to sink; false when the file cannot be read or
  // the sink refuses.
  bool CopyEntry(const Entry& entry, const Sink& sink);

 private:
  bool ReadExactly(void* to, size_t size);

  std::FILE* m_file;
};
