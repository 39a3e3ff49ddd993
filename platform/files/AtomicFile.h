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
#pragma once

#include <sys/types.h>

#include <cstddef>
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

}  // namespace pemu
