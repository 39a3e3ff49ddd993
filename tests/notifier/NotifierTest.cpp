/*
 * Checks who receives a message box and which answer its caller gets. A box raised on the thread
 * marked as the GUI thread waits for the notifier's answer; from another thread it is passed on
 * without waiting and the caller gets the box's default. The installed notifier is shared by the
 * whole process, so most tests put a recorder in place through a scope object that restores the
 * previous one. The support line is tested on its own, through a settings file in a scratch
 * folder.
 */
#include "platform/notifier/Notifier.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"
#include "platform/settings/Settings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using pemu::BoxAnswer;
using pemu::BoxButtons;
using pemu::BoxIcon;
using pemu::MessageBox;
using testing::HasSubstr;

// The default is No while the recorders below are mostly set to answer Yes, so the answer itself
// tells whether it came from the box or from the notifier.
MessageBox Question() {
  return {.text = "Replace the file?",
          .caption = "Saving",
          .icon = BoxIcon::kWarning,
          .buttons = BoxButtons::kYesNo,
          .defaultAnswer = BoxAnswer::kNo};
}

// Raises the box on a thread of its own and returns its answer.
BoxAnswer ShowOnWorker(const MessageBox& box) {
  // Starts as an answer that neither the box's default nor a recorder set to Yes gives, so a
  // worker that stored nothing would be noticed. The join makes reading it here free of a race.
  BoxAnswer answer = BoxAnswer::kOk;
  std::thread worker([&] { answer = pemu::ShowMessageBox(box); });
  worker.join();
  return answer;
}

TEST(NotifierTest, WithoutNotifierBoxesGoToTheDiagnosticsAndGetTheDefault) {
  // Removes whatever an earlier test left installed. Without a notifier even the first call must
  // return at once, with the caption and the text written to the error stream.
  pemu::InstallNotifier(nullptr);
  pemu::DiagCapture capture;
  EXPECT_EQ(pemu::ShowMessageBox(Question()), BoxAnswer::kNo);
  EXPECT_EQ(ShowOnWorker(Question()), BoxAnswer::kNo);
  EXPECT_THAT(capture.error(), HasSubstr("Saving"));
  EXPECT_THAT(capture.error(), HasSubstr("Replace the file?\n"));
}

TEST(NotifierTest, GuiThreadWaitsForTheAnswer) {
  // The mark belongs to the calling thread and has to be set before the box is raised, or the box
  // would count as one from another thread.
  pemu::MarkGuiThread();
  auto recorder = std::make_shared<pemu::RecordingNotifier>(BoxAnswer::kYes);
  pemu::ScopedNotifier scope(recorder);
  EXPECT_EQ(pemu::ShowMessageBox(Question()), BoxAnswer::kYes);
  ASSERT_EQ(recorder->records().size(), 1u);
  EXPECT_TRUE(recorder->records()[0].waited);
  EXPECT_EQ(recorder->records()[0].box.caption, "Saving");
  EXPECT_EQ(recorder->records()[0].box.buttons, BoxButtons::kYesNo);
}

TEST(NotifierTest, OtherThreadsNeverWaitAndGetTheDefault) {
  pemu::MarkGuiThread();
  auto recorder = std::make_shared<pemu::RecordingNotifier>(BoxAnswer::kYes);
  pemu::ScopedNotifier scope(recorder);
  // The recorder would say Yes, so No shows that its answer was not used, although the box itself
  // did reach it.
  EXPECT_EQ(ShowOnWorker(Question()), BoxAnswer::kNo);
  ASSERT_EQ(recorder->records().size(), 1u);
  EXPECT_FALSE(recorder->records()[0].waited);
  EXPECT_EQ(recorder->texts(), std::vector<std::string>{"Replace the file?"});
}

TEST(NotifierTest, ScopedNotifierRestoresThePreviousOne) {
  auto outer = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier outerScope(outer);
  {
    auto inner = std::make_shared<pemu::RecordingNotifier>();
    pemu::ScopedNotifier innerScope(inner);
    pemu::ShowMessageBox({.text = "inner"});
    EXPECT_EQ(inner->texts().size(), 1u);
  }
  // The outer recorder must hold this text alone: "inner" in its list would mean the box went to
  // both notifiers.
  pemu::ShowMessageBox({.text = "outer"});
  EXPECT_EQ(outer->texts(), std::vector<std::string>{"outer"});
}

// Without an address (no file, an empty one) the request is left out whole.
TEST(NotifierTest, SupportRequestLineNamesTheConfiguredAddressOrIsLeftOut) {
  ScratchFolder scratch;
  ScopedEnv env;
  env.Set("PEMU_SETTINGS", scratch.Path("settings.json"));
  // Settings are kept in memory after the first read, so a change of path or file is not seen
  // without this call.
  pemu::Settings::Reload();
  EXPECT_EQ(pemu::SupportRequestLine(), "");
  const struct {
    const char* settings;
    const char* line;
  } cases[] = {
      {R"({"supportAddress": ""})", ""},
      {R"({"supportAddress": "support@example.test"})", "Please email this message to support@example.test\n"},
  };
  for (const auto& c : cases) {
    ScratchFolder::WriteText(scratch.Path("settings.json"), c.settings);
    pemu::Settings::Reload();
    EXPECT_EQ(pemu::SupportRequestLine(), c.line) << c.settings;
  }
  // Forgets the last case's address, so that a later test does not find it in memory.
  pemu::Settings::Reload();
}

// Boxes from many threads while the notifier is replaced: every box reaches
// exactly one notifier, and no worker ever waits.
TEST(NotifierConcurrency, BoxesFromManyThreadsWhileNotifiersChange) {
  pemu::MarkGuiThread();
  auto first = std::make_shared<pemu::RecordingNotifier>(BoxAnswer::kYes);
  auto second = std::make_shared<pemu::RecordingNotifier>(BoxAnswer::kYes);
  pemu::ScopedNotifier scope(first);
  // Four threads with 200 boxes each make 800. The main thread meanwhile swaps the notifier 100
  // times, and the two recorders together must hold exactly 800 records: fewer means a lost box,
  // more means one delivered twice.
  constexpr int kThreads = 4, kBoxes = 200;
  std::atomic<int> notDefault{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kBoxes; ++i) {
        if (pemu::ShowMessageBox(Question()) != BoxAnswer::kNo) ++notDefault;
      }
    });
  }
  for (int i = 0; i < 100; ++i) pemu::InstallNotifier(i % 2 ? first : second);
  // The counts are read after the workers have ended, so no box is still on its way.
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(notDefault.load(), 0);
  EXPECT_EQ(first->records().size() + second->records().size(), size_t{kThreads * kBoxes});
}

}  // namespace
