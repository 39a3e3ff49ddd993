#include "DeveloperFolder.h"

#include <algorithm>

#include "Settings.h"

std::optional<DeveloperFolder> DeveloperFolder::FromSettings() {
  std::string folder = pemu::Settings::GetString(kDeveloperFolderKey);
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  return DeveloperFolder(std::move(folder));
}

DeveloperFolder::DeveloperFolder(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

std::optional<std::vector<std::string>> DeveloperFolder::SplitRelative(std::string_view relative) {
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return std::nullopt;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
    const std::string_view piece = relative.substr(start, end - start);
    if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

std::optional<std::string> DeveloperFolder::Resolve(std::string_view relative) const {
  auto pieces = SplitRelative(relative);
  if (!pieces) return std::nullopt;
  return Join(*pieces);
}

std::string DeveloperFolder::Join(const std::vector<std::string>& pieces) const {
  std::string path = folder_;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) path += '/';
    path += pieces[i];
  }
  return path;
}
