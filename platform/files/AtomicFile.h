// The program's one way of writing a file through a temporary: the bytes go
// to a temporary file in the target's folder, which is flushed to disk and
// then renamed over the target. Readers, and the file after a crash or a full
// disk, see the old file or the whole new one, never a part.
//
//   pemu::WriteFileAtomically(cache + "userpref.json", text);
//
//   pemu::AtomicFile file;                        // streaming form
//   if (!file.Open(target)) return Fail(file.error());
//   while (...) file.Write(data, size);
//   if (!file.Commit()) return Fail(file.error());  // or file.Discard()
//
// The temporary file is named ".<target's name>.pemu10-XXXXXX.part" (six
// letters or digits), a form no target may have. Its writer holds a shared
// flock on it, which dies with the process: one that a killed process left
// behind is stale, and RemoveStaleTemporariesIn() removes such files, never
// one that a live writer of this or another process holds, by flock or by a
// record lock (lockf, fcntl); two processes may share a cache folder. Where the file system gives no lock (a network home without a lock
// manager) the writer writes without one, and the sweep, which cannot lock
// the file either, keeps it. A write that fails leaves no temporary behind.
// A mode the file system cannot keep (FAT) does not fail a write.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemu {

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // discards a file that was not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside target with the given mode. The target's
  // folder must exist; a target named as a temporary file is refused.
  bool Open(const std::string& target, mode_t mode = 0600);
  // The same for the file `name` in the open folder `folder` (which stays the
  // caller's): nothing is reached through a symbolic link, and renaming never
  // follows one. shownAs is the target's path in messages and temporaryPath().
  bool OpenIn(int folder, const std::string& name, const std::string& shownAs, mode_t mode = 0600);
  // Appends bytes. After a failed write every later call fails and Commit()
  // discards the file.
  bool Write(const void* data, std::size_t size);
  bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Flushes the file to disk and renames it over the target. On failure the
  // temporary file is removed and the target is left as it was. diskBytes
  // (when given) receives the space the file takes on disk: its allocated
  // blocks, but at least its length rounded up to the file system's
  // allocation unit (statvfs, st_blksize), which may be far more than its
  // length. blockBytes (when given) receives its allocated blocks alone, as
  // the file system reports them (some report fewer than a file takes: FAT
  // through FUSE; some a unit far larger than they allocate: NFS, 1 MiB).
  bool Commit(int64_t* diskBytes = nullptr, int64_t* blockBytes = nullptr);
  // Removes the temporary file; the target is left as it was.
  void Discard();

  bool IsOpen() const { return fd_ >= 0; }
  // What the last failure was, with the file's path; empty when none.
  const std::string& error() const { return error_; }
  // The errno of the last failure (ENOSPC for a full disk); 0 when none.
  int errorCode() const { return errorCode_; }
  // The temporary file while open: others (an encoder) may write to this
  // path; the file stays held.
  std::string temporaryPath() const;

 private:
  bool Fail(const char* what, int error);

  int folder_ = -1;  // our own descriptor of the target's folder
  int fd_ = -1;
  bool failed_ = false;
  std::string target_;     // as shown
  std::string name_;       // in folder_
  std::string temporary_;  // name in folder_; empty when none
  std::string error_;
  int errorCode_ = 0;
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

// name has the form of AtomicFile's temporary files.
bool IsTemporaryName(std::string_view name);

// Removes every stale temporary file (named as above, held by no writer) in
// folder and in the real folders below it, down to maxDepth levels (-1: all);
// links are neither followed nor removed. A file that cannot be locked is
// kept. The number removed.
int RemoveStaleTemporariesIn(const std::string& folder, int maxDepth = -1);

// The calls through which this module meets the file system. Tests put in
// ones that fail as a FAT volume (no modes, no hard links, fewer blocks
// reported than a file takes) or a network home without a lock manager does.
struct FileSystemCalls {
  int (*fchmod)(int fd, mode_t mode) = &::fchmod;
  int (*flock)(int fd, int how) = &::flock;
  int (*link)(const char* existing, const char* name) = &::link;
  int (*fstat)(int fd, struct stat* info) = &::fstat;            // Commit()'s disk space
  int (*fstatvfs)(int fd, struct statvfs* volume) = &::fstatvfs;  // its allocation unit
};
// For tests: replaces the calls; returns the ones it replaces.
FileSystemCalls SetFileSystemCallsForTesting(const FileSystemCalls& calls);

// For tests: how many folders the sweeps have read so far in this process.
int FolderScansForTesting();

}  // namespace pemu
