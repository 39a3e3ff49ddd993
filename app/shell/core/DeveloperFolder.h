// The folder that the developer commands (GetFileList, GradeFile, WriteFile,
// LoadFile) may use: the developerFolder setting, an absolute path. Without
// it those commands are off. Every path they are given is taken relative to
// this folder: it is split at '/' and '\', and a path with an empty leading
// piece (absolute), a drive letter, or a "." or ".." piece is refused. Every
// file and folder is reached by walking from the folder one piece at a time
// without following a symbolic link, so a link inside the folder cannot lead
// out; files are read only when they are regular files, opened without
// waiting (a FIFO would hold the command's channel for good).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view kDeveloperFolderKey = "developerFolder";
// WriteFile's text files lie this many folders below the developer folder
// (the student recording's last two folders).
inline constexpr int kPositionFileDepth = 2;

class DeveloperFolder {
 public:
  // A descriptor, closed when it goes out of scope.
  class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
      std::swap(fd_, other.fd_);
      return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

   private:
    int fd_;
  };

  // What a folder entry is, seen without following it (a link is neither).
  enum class EntryKind { kFolder, kFile };

  // The setting's folder, ending in '/'; nullopt when it is not set or not absolute.
  static std::optional<DeveloperFolder> FromSettings();
  explicit DeveloperFolder(std::string folder);

  const std::string& path() const { return folder_; }

  // The pieces of a relative path (empty pieces dropped); nullopt when the
  // path would leave the folder. An empty path is the folder itself.
  static std::optional<std::vector<std::string>> SplitRelative(std::string_view relative);
  // folder + the pieces joined by '/'.
  std::string Join(const std::vector<std::string>& pieces) const;

  // The folder the pieces name (none: the folder itself); invalid when a
  // piece is missing, a symbolic link or not a folder.
  Fd OpenFolder(const std::vector<std::string>& pieces) const;
  // The regular file the pieces name, open for reading; invalid when a piece
  // is missing or a symbolic link, or the file is not a regular file.
  Fd OpenFile(const std::vector<std::string>& pieces) const;
  // The sorted names of the entries of that kind in an open folder.
  static std::vector<std::string> EntryNames(int folder, EntryKind kind);

  // Writes the file named by the pieces (the last is its name) whole or not
  // at all, making the folders before it; a folder that cannot be made
  // raises a box naming it. False when a piece is a symbolic link or
  // anything else fails.
  bool WriteFile(const std::vector<std::string>& pieces, std::string_view bytes) const;
  // The file's bytes; nullopt when OpenFile fails or it cannot be read.
  std::optional<std::string> ReadFile(const std::vector<std::string>& pieces) const;

  // Removes the temporary files that killed writes left (AtomicFile's, held
  // by no live writer) in the folder and down to the folders where the
  // position files lie, and nothing else; called at start, before any command
  // runs. The number removed.
  int RemoveInterruptedWrites() const;

 private:
  std::string folder_;
};
