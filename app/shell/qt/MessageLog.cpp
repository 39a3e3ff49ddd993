#include "app/shell/qt/MessageLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files/FileIo.h"

namespace {

std::mutex g_mutex;

const char* IconName(pemu::BoxIcon icon) {
  switch (icon) {
    case pemu::BoxIcon::kInformation: return "information";
    case pemu::BoxIcon::kWarning: return "warning";
    case pemu::BoxIcon::kError: return "error";
    case pemu::BoxIcon::kNone: break;
  }
  return "none";
}

void Append(const nlohmann::json& record) {
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_mutex);
  const bool toErrorStream = MessageLog::Path() == "-";
  const int fd = toErrorStream ? STDERR_FILENO
                               : ::open(MessageLog::Path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  pemu::WriteAll(fd, line);
  if (!toErrorStream) ::close(fd);
}

}  // namespace

std::string MessageLog::Path() {
  static const std::string path = [] {
    const char* value = std::getenv(std::string(kMessageLogVariable).c_str());
    return std::string(value ? value : "");
  }();
  return path;
}

void MessageLog::RecordBox(const pemu::MessageBox& box) {
  Append({{"kind", "box"}, {"icon", IconName(box.icon)}, {"caption", box.caption}, {"text", box.text}});
}

void MessageLog::RecordChooser(std::string_view question, std::string_view suggested) {
  Append({{"kind", "chooser"}, {"text", question}, {"suggested", suggested}});
}
