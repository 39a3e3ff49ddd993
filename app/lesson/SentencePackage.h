// Reads a sentence package (`.vdas`, layout in docs/sentence-files.md) from
// an open file without holding it in memory: the header and each entry's
// length and references are read and checked, the entry's bytes are only
// located, and CopyEntry streams them out afterwards. A package of hundreds
// of megabytes is cut into its sentence files with one small buffer.
//
//   SentencePackage package(file);
//   int result = package.ForEachEntry(total, [&](const SentencePackage::Entry& e) {
//     ... package.CopyEntry(e, sink) ...
//   });
//   int result = package.Cut(total, files);   // the sentence files, one name per index
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

class SentenceFileSink;

class SentencePackage {
 public:
  static constexpr int kMaxVersion = 1;
  static constexpr int kMaxFileCount = 1000;
  // An entry is a sentence file, and no sentence file is larger.
  static constexpr int64_t kMaxEntryBytes = int64_t{64} << 20;
  // Where sentence files cannot share an entry's file, Cut() writes a copy per
  // index. What all files take on disk, as the file system counts it (a file
  // of 16 bytes may take a cluster of 32 KiB), stays within the larger of
  // this many times the package's size and kMinWriteBound: lessons that load
  // with shared files load with copies, while a small package cannot fill
  // the disk.
  static constexpr int64_t kMaxWriteFactor = 4;
  static constexpr int64_t kMinWriteBound = int64_t{64} << 20;

  enum Result : int {
    kOk = 0,
    kUnreadable = -1,  // the file cannot be read at all
    kMalformed = -2,   // a header field out of range, an entry past the end, a bad index
    kNotWritten = -3,  // Cut(): a sentence file cannot be written
    kTooLarge = -4,    // Cut(): the files would take more disk space than WriteBound()
    kStopped = -5,     // Cut(): the sink asked to stop (the program is ending)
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

  // Gives every referenced index the sentence file of the last entry that
  // names it. The whole package is read first, so a malformed one writes
  // nothing; then each entry that some index keeps is written once, for its
  // first such index, and its other indexes share that file: one name per
  // index, whatever the package. Where a share fails, that index gets a copy,
  // which the entry's later indexes share (so a file deleted under the cut
  // costs one copy, not one per index); where the sink cannot share at all,
  // copies are written while what they take on disk stays within
  // WriteBound(); past that, kTooLarge. The sink is asked before each file
  // whether to stop (kStopped). On any failure the files written so far stay
  // the caller's to remove. diskBytes (when given) receives what the written
  // files take on disk.
  int Cut(int total, SentenceFileSink& files, int64_t* diskBytes = nullptr);

  // What Cut()'s files may take on disk in all for a package of this size.
  static int64_t WriteBound(int64_t packageSize);

 private:
  bool ReadExactly(void* to, size_t size);
  // The entries that some index keeps (its last), each with those indexes in
  // ascending order; empty with *result set when the package is refused.
  std::vector<Entry> KeptEntries(int total, int* result);

  std::FILE* m_file;
  int64_t m_fileSize = 0;  // of the package, once ForEachEntry has begun
};

// Where Cut() puts the sentence files of a package.
class SentenceFileSink {
 public:
  virtual ~SentenceFileSink() = default;
  // Writes the sentence file of index; copy streams the entry's bytes into
  // the sink it is given. false when the file cannot be written. diskBytes
  // receives what the file takes on disk (its allocated blocks); left 0, the
  // file's length counts.
  virtual bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy,
                     int64_t& diskBytes) = 0;
  // Makes index's sentence file the one written for writtenIndex, without
  // copying; false when that cannot be done (Cut() then writes a copy).
  virtual bool Share(int writtenIndex, int index) = 0;
  // True when the cut must stop at once.
  virtual bool Stopped() { return false; }
};
