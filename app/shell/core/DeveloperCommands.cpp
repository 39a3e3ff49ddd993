// The developer commands: listing recordings, and keeping phoneme positions
// in text files. They are off (empty reply) unless the settings name a
// developer folder, and every path they touch lies inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "platform/files/RegularFile.h"

namespace {

// A name is an MP3 recording when its first ".mp3" (else its first ".MP3")
// is its end.
bool IsMp3Name(const std::string& name) {
  for (const char* extension : {".mp3", ".MP3"}) {
    const size_t found = name.find(extension);
    if (found != std::string::npos) return found + 4 == name.size();
  }
  return false;
}

// The open file as a stdio stream; null when it is not open.
pemu::StdioFile StdioOf(DeveloperFolder::Fd file) {
  if (!file.valid()) return nullptr;
  pemu::StdioFile stream(::fdopen(file.get(), "rb"));
  if (stream) file.release();
  return stream;
}

std::wstring ListMp3Files(int folder) {
  std::wstring files;
  for (const std::string& name : DeveloperFolder::EntryNames(folder, DeveloperFolder::EntryKind::kFile)) {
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
  for (int i = 0; i <= kPositionFileDepth; ++i) {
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
  const auto student = DeveloperFolder::SplitRelative(attributes.Utf8("StudentFilePath"));
  const auto tutor = DeveloperFolder::SplitRelative(attributes.Utf8("TutorFilePath"));
  if (!student || !tutor) return {};
  // The pool reads the files this walk opened, never their names.
  const pemu::StdioFile tutorFile = StdioOf(developer->OpenFile(*tutor));
  const pemu::StdioFile studentFile = StdioOf(developer->OpenFile(*student));
  return m_pool->GradeStudentMP3File(tutorFile.get(), developer->Join(*tutor), studentFile.get(),
                                     developer->Join(*student));
}

std::wstring KivoCommandHandler::OnGetFileList(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  std::wstring folders;
  const auto base = DeveloperFolder::SplitRelative(CommandAttributes(command).Utf8("BasePath"));
  const DeveloperFolder::Fd folder = base ? developer->OpenFolder(*base) : DeveloperFolder::Fd();
  struct stat tutor {};
  if (folder.valid() && ::fstatat(folder.get(), "Tutor", &tutor, AT_SYMLINK_NOFOLLOW) == 0) {
    for (const std::string& name : DeveloperFolder::EntryNames(folder.get(), DeveloperFolder::EntryKind::kFolder)) {
      const DeveloperFolder::Fd sub(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const std::wstring files = sub.valid() ? ListMp3Files(sub.get()) : std::wstring();
      if (!files.empty()) folders += L"<folder name='" + ReplyAttribute(name) + L"'>" + files + L"</folder>";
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
  return L"<FlashGame APReturn='WriteFile_OK' FilePath='" + ReplyAttribute(path) + L"'> ";
}

std::wstring KivoCommandHandler::OnLoadFile(const tinyxml2::XMLElement& command, std::int32_t*) {
  const auto developer = DeveloperFolder::FromSettings();
  if (!developer) return {};
  std::string third;
  if (const auto pieces = PositionFilePieces(CommandAttributes(command).Utf8("StudentFilePath"))) {
    std::istringstream file(developer->ReadFile(*pieces).value_or(""));
    std::string line;
    for (int i = 0; i < 3 && std::getline(file, line); ++i) {
      // As a text-mode read: a CR right before a LF is part of the line end.
      if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
      if (i == 2) third = line;
    }
  }
  return L"<FlashGame APReturn='LoadFile_OK' PhonemePosition='" + ReplyAttribute(third) + L"'> ";
}
