// Message boxes of the lower layers. Code that must tell the user something
// calls ShowMessageBox(); the shell installs a notifier that shows real boxes,
// tests install a RecordingNotifier. Until one is installed, boxes are written
// to the diagnostic sink and answered with their default answer.
//
// Only the GUI thread waits for an answer. A box raised on any other thread is
// handed to the notifier's Post() (shown without waiting, where it can be) and
// answered at once with its default answer, so that no worker thread ever
// blocks on the user.
//
//   pemu::ShowMessageBox({.text = "Error: Not able to download ...\n\n" +
//                                 pemu::SupportRequestLine(),
//                         .icon = pemu::BoxIcon::kError});
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pemu {

enum class BoxIcon { kNone, kInformation, kWarning, kError };
enum class BoxButtons { kOk, kOkCancel, kYesNo };
enum class BoxAnswer { kOk, kCancel, kYes, kNo };

struct MessageBox {
  std::string text = {};     // UTF-8
  std::string caption = {};  // UTF-8; empty: the program's name
  BoxIcon icon = BoxIcon::kNone;
  BoxButtons buttons = BoxButtons::kOk;
  BoxAnswer defaultAnswer = BoxAnswer::kOk;  // the answer when nobody is asked
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // On the GUI thread: shows the box modally and returns the user's answer.
  virtual BoxAnswer Show(const MessageBox& box) = 0;
  // On any other thread: shows the box without waiting for it.
  virtual void Post(const MessageBox& box) = 0;
};

// Shows the box through the installed notifier; see above for the threads.
BoxAnswer ShowMessageBox(const MessageBox& box);

// Installs the notifier that shows every later box; nullptr restores the
// diagnostic sink. Returns the one it replaces.
std::shared_ptr<Notifier> InstallNotifier(std::shared_ptr<Notifier> notifier);

// Marks the calling thread as the GUI thread, the one thread whose boxes wait
// for an answer. No thread is the GUI thread until one is marked.
void MarkGuiThread();
bool IsGuiThread();

// The line that ends the boxes asking the user to e-mail the message:
// "Please email this message to " + the support address setting + "\n"; empty
// when no address is set, so that such a box ends before that sentence.
std::string SupportRequestLine();

// Installs a notifier for the life of a scope, then restores the previous one.
class ScopedNotifier {
 public:
  explicit ScopedNotifier(std::shared_ptr<Notifier> notifier)
      : previous_(InstallNotifier(std::move(notifier))) {}
  ~ScopedNotifier() { InstallNotifier(std::move(previous_)); }
  ScopedNotifier(const ScopedNotifier&) = delete;
  ScopedNotifier& operator=(const ScopedNotifier&) = delete;

 private:
  std::shared_ptr<Notifier> previous_;
};

// A notifier for tests: records every box and answers Show() with the answer
// given at construction.
class RecordingNotifier : public Notifier {
 public:
  struct Record {
    MessageBox box;
    bool waited;  // shown by Show() on the GUI thread rather than by Post()
  };

  explicit RecordingNotifier(BoxAnswer answer = BoxAnswer::kOk) : answer_(answer) {}

  BoxAnswer Show(const MessageBox& box) override;
  void Post(const MessageBox& box) override;

  std::vector<Record> records() const;
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  const BoxAnswer answer_;
  std::vector<Record> records_;
};

}  // namespace pemu
