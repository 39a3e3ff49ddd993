// The program's one way of writing a file: the bytes go to a temporary file in
// the target's folder, which is flushed to disk and then renamed over the
// target. Readers, and the file after a crash or a full disk, see the old file
// or the whole new one, never a part.
//
//   pemu::WriteFileAtomically(cache + "userpref.json", text);
//
//   pemu::AtomicFile file;                        // streaming form
//   if (!file.Open(target)) return Fail(file.error());
//   while (...) file.Write(data, size);
//   if (!file.Commit()) return Fail(file.error());  // or file.Discard()
//
// The temporary file is named ".<target's name>.XXXXXX.part". Its writer
// holds a shared flock on it, which dies with the process: one that a killed
// process left behind is stale, and RemoveStaleTemporariesIn() removes such
// files, never one that a live writer of this or another process holds (two
// processes may share a cache folder).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pemu {

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // discards a file that was not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside target with the given mode. The target's
  // folder must exist.
  bool Open(const std::string& target, mode_t mode = 0600);
  // Appends bytes. After a failed write every later call fails and Commit()
  // discards the file.
  bool Write(const void* data, std::size_t size);
  bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Flushes the file to disk and renames it over the target. On failure the
  // temporary file is removed and the target is left as it was.
  bool Commit();
  // Removes the temporary file; the target is left as it was.
  void Discard();

  bool IsOpen() const { return fd_ >= 0; }
  // What the last failure was, with the file's path; empty when none.
  const std::string& error() const { return error_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  bool Fail(const char* what, int error);

  int fd_ = -1;
  bool failed_ = false;
  std::string target_;
  std::string temporary_;
  std::string error_;
};

// Writes bytes over path through an AtomicFile. On failure error (when given)
// tells why, and the old file is unchanged.
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         std::string* error = nullptr, mode_t mode = 0600);

// Makes target a second name of the file existing (a hard link), replacing
// whatever target was in one step. false, with the reason in error, when the
// file system has no hard links or the link cannot be made; target is then
// left as it was. existing == target is a success.
bool LinkAtomically(const std::string& existing, const std::string& target,
                    std::string* error = nullptr);

// Removes every stale temporary file in folder and in the real folders below
// it (links to folders are not followed). The number removed.
int RemoveStaleTemporariesIn(const std::string& folder);

// Creates a file from pattern as mkostemps() does (O_CLOEXEC, suffixLength
// characters after the XXXXXX) and holds it as a writer's until the returned
// descriptor is closed; -1 with errno on failure.
int CreateHeldTemporary(std::string& pattern, int suffixLength);

// Removes the regular file path unless a writer holds it; true when removed.
bool RemoveUnlessHeld(const std::string& path);

// For tests: the link() that LinkAtomically() calls (nullptr: the system's),
// as on a file system without hard links; returns the one it replaces.
using LinkFunction = int (*)(const char* existing, const char* name);
LinkFunction SetLinkFunctionForTesting(LinkFunction link);

// For tests: how many folders the sweeps have read so far in this process.
int FolderScansForTesting();

}  // namespace pemu
