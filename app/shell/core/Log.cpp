#include "app/shell/core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/files/FileIo.h"
#include "platform/folders/Folders.h"

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

void AppendLine(std::string_view text) {
  std::string path = LogFilePath();
  if (path.empty()) return;
  std::string line = FormatTimeStamp(std::chrono::system_clock::now());
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += LogLineText(text);
  line += '\n';

  std::lock_guard lock(LogMutex());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  // A line cut short would glue the next line to its remains: take it back.
  if (!pemu::WriteAll(fd, line) && sized) {
    if (::ftruncate(fd, before.st_size) != 0) {
      // Nothing more can be done about a log that cannot be written.
    }
  }
  ::close(fd);
}

}  // namespace

std::string LogLineText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // ESC and the rest would act on a terminal that shows the log; a tab
      // only moves along the line.
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      // U+0080 to U+009F: the C1 controls (CSI among them) in UTF-8.
      const auto low = static_cast<unsigned char>(text[++i]);
      escaped += "\\u00";
      escaped += kHex[low >> 4];
      escaped += kHex[low & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::string LogExcerpt(std::string_view utf8, std::size_t limit) {
  if (utf8.size() <= limit) return std::string(utf8);
  std::size_t cut = limit;
  // Back to the start of a character, so the excerpt stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return std::string(utf8.substr(0, cut)) + " ... (" + std::to_string(utf8.size()) + " bytes)";
}

std::wstring LogExcerpt(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit / 4) return std::wstring(text);
  return pemu::Utf8ToWide(LogExcerpt(pemu::WideToUtf8(text), limit));
}

std::string LogFilePath() {
  std::string folder = pemu::CacheFolder();
  return folder.empty() ? folder : folder + std::string(kLogFileName);
}

std::string FormatTimeStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const int millisecond = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count());
  const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                millisecond);
  return text;
}

std::wstring GetTimeStamp() {
  return pemu::Utf8ToWide(FormatTimeStamp(std::chrono::system_clock::now()));
}

void WriteLog(std::wstring_view text) { AppendLine(pemu::WideToUtf8(text)); }

void WriteLogUtf8(std::string_view text) { AppendLine(text); }
