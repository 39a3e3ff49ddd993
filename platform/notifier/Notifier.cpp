#include "platform/notifier/Notifier.h"

#include <atomic>
#include <thread>

#include "platform/base/Diagnostics.h"
#include "platform/settings/Settings.h"

namespace pemu {
namespace {

std::mutex g_mutex;
std::shared_ptr<Notifier> g_notifier;
std::atomic<std::thread::id> g_guiThread{};

const char* IconName(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::kInformation: return "Information";
    case BoxIcon::kWarning: return "Warning";
    case BoxIcon::kError: return "Error";
    case BoxIcon::kNone: break;
  }
  return "Message";
}

void WriteToDiagnostics(const MessageBox& box) {
  DiagLine line = DiagError();
  line << "[" << IconName(box.icon) << " box";
  if (!box.caption.empty()) line << ": " << box.caption;
  line << "] " << box.text;
  if (box.text.empty() || box.text.back() != '\n') line << "\n";
}

}  // namespace

BoxAnswer ShowMessageBox(const MessageBox& box) {
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(g_mutex);
    notifier = g_notifier;
  }
  if (!notifier) {
    WriteToDiagnostics(box);
    return box.defaultAnswer;
  }
  if (IsGuiThread()) return notifier->Show(box);
  notifier->Post(box);
  return box.defaultAnswer;
}

std::shared_ptr<Notifier> InstallNotifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(g_mutex);
  std::swap(g_notifier, notifier);
  return notifier;
}

void MarkGuiThread() { g_guiThread.store(std::this_thread::get_id()); }

bool IsGuiThread() { return g_guiThread.load() == std::this_thread::get_id(); }

std::string SupportRequestLine() {
  const std::string address = Settings::GetString(kSupportAddressKey);
  if (address.empty()) return {};  // an address-less request would only puzzle the user
  return "Please email this message to " + address + "\n";
}

BoxAnswer RecordingNotifier::Show(const MessageBox& box) {
  std::lock_guard lock(mutex_);
  records_.push_back({box, true});
  return answer_;
}

void RecordingNotifier::Post(const MessageBox& box) {
  std::lock_guard lock(mutex_);
  records_.push_back({box, false});
}

std::vector<RecordingNotifier::Record> RecordingNotifier::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingNotifier::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Record& record : records_) texts.push_back(record.box.text);
  return texts;
}

}  // namespace pemu
