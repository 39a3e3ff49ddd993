// The folder that the developer commands (GetFileList, GradeFile, WriteFile,
// LoadFile) may use: the developerFolder setting, an absolute path. Without
// it those commands are off. Every path they are given is taken relative to
// this folder: it is split at '/' and '\', and a path with an empty leading
// piece (absolute), a drive letter, or a "." or ".." piece is refused. Files
// are written and read by walking from the folder one piece at a time without
// following a symbolic link, so a link inside the folder cannot lead out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kDeveloperFolderKey = "developerFolder";

class DeveloperFolder {
 public:
  // The setting's folder, ending in '/'; nullopt when it is not set or not absolute.
  static std::optional<DeveloperFolder> FromSettings();
  explicit DeveloperFolder(std::string folder);

  const std::string& path() const { return folder_; }

  // The pieces of a relative path (empty pieces dropped); nullopt when the
  // path would leave the folder. An empty path is the folder itself.
  static std::optional<std::vector<std::string>> SplitRelative(std::string_view relative);
  // folder + the pieces joined by '/'; nullopt as above.
  std::optional<std::string> Resolve(std::string_view relative) const;
  std::string Join(const std::vector<std::string>& pieces) const;

  // Writes the file named by the pieces (the last is its name) whole or not
  // at all, making the folders before it. False when a piece is a symbolic
  // link or anything else fails.
  bool WriteFile(const std::vector<std::string>& pieces, std::string_view bytes) const;
  // The file's bytes; nullopt when a piece is a symbolic link or it cannot be read.
  std::optional<std::string> ReadFile(const std::vector<std::string>& pieces) const;

 private:
  std::string folder_;
};
