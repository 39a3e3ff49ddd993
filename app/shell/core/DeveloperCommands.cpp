// The developer commands: listing recordings, and keeping phoneme positions
// in text files. They are off (empty reply) unless the settings name a
// developer folder, and every path they touch lies inside it.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "app/lesson/ZwvPool.h"
#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/DeveloperFolder.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/ReplyText.h"
#include "platform/base/Text.h"

namespace {

namespace fs = std::filesystem;

// The sorted names of a folder's entries that pass `take`.
template <typename Take>
std::vector<std::string> EntryNames(const std::string& folder, Take take) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (take(*it)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A name is an MP3 recording when its first ".mp3" (else its first ".MP3")
// is its end.
bool IsMp3Name(const std::string& name) {
  for (const char* extension : {".mp3", ".MP3"}) {
    const size_t found = name.find(extension);
    if (found != std::string::npos) return found + 4 == name.size();
  }
  return false;
}

std::wstring ListMp3Files(const std::string& folder) {
  std::wstring files;
  auto isFile = [](const fs::directory_entry& entry) {
    std::error_code error;
    return !entry.is_directory(error);
  };
  for (const std::string& name : EntryNames(folder, isFile)) {
    if (IsMp3Name(name)) files += L"<file>" + ReplyText(name) + L"</file>";
  }
  return files;
}

// The text file of a student recording: the recording's last two folders and
// its name with ".txt" for its extension, below the developer folder. A path
// with fewer than three separators, or whose pieces are empty, "." or "..",
// or whose name is too short to have an extension, has none.
std::optional<std::vector<std::string>> PositionFilePieces(std::string_view studentPath) {
  std::vector<std::string> pieces;
  size_t end = studentPath.size();
  for (int i = 0; i < 3; ++i) {
    const size_t separator = studentPath.find_last_of("/\\", end == 0 ? 0 : end - 1);
    if (separator == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view piece = studentPath.substr(separator + 1, end - separator - 1);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    pieces.insert(pieces.begin(), std::string(piece));
    end = separator;
  }
  std::string& name = pieces.back();
  if (name.size() <= 4) return std::nullopt;
  name = name.substr(0, name.size() - 4) + ".txt";
  return pieces;
}

}  // namespace

std::wstring KivoCommandHandler::OnGradeFile(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  const CommandAttributes attributes(command);
  const auto student = developer->Resolve(attributes.Utf8("StudentFilePath"));
  const auto tutor = developer->Resolve(attributes.Utf8("TutorFilePath"));
  if (!student || !tutor) return {};
  return m_pool->GradeStudentMP3File(pemu::Utf8ToWide(*tutor), pemu::Utf8ToWide(*student));
}

std::wstring KivoCommandHandler::OnGetFileList(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  std::wstring folders;
  const auto base = developer->Resolve(CommandAttributes(command).Utf8("BasePath"));
  std::error_code error;
  if (base && fs::exists(*base + "/Tutor", error)) {
    auto isFolder = [](const fs::directory_entry& entry) {
      std::error_code ignored;
      return entry.is_directory(ignored);
    };
    for (const std::string& name : EntryNames(*base, isFolder)) {
      const std::wstring files = ListMp3Files(*base + "/" + name);
      if (!files.empty()) folders += L"<folder name='" + ReplyText(name) + L"'>" + files + L"</folder>";
    }
  }
  return L"<FlashGame APReturn='GetFileList'>" + folders + L"</FlashGame>";
}

std::wstring KivoCommandHandler::OnWriteFile(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  const CommandAttributes attributes(command);
  const std::string student = attributes.Utf8("StudentFilePath");
  std::string path;
  if (const auto pieces = PositionFilePieces(student)) {
    path = developer->Join(*pieces);
    developer->WriteFile(*pieces, student + "\n" + attributes.Utf8("TutorFilePath") + "\n" +
                                      attributes.Utf8("PhonemePosition") + "\n");
  }
  return L"<FlashGame APReturn='WriteFile_OK' FilePath='" + ReplyText(path) + L"'> ";
}

std::wstring KivoCommandHandler::OnLoadFile(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  std::string third;
  if (const auto pieces = PositionFilePieces(CommandAttributes(command).Utf8("StudentFilePath"))) {
    std::istringstream file(developer->ReadFile(*pieces).value_or(""));
    std::string line;
    for (int i = 0; i < 3 && std::getline(file, line); ++i) {
      if (i == 2) third = line;
    }
  }
  return L"<FlashGame APReturn='LoadFile_OK' PhonemePosition='" + ReplyText(third) + L"'> ";
}
