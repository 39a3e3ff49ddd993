/*
 * Runs OpenSoundSettings against small shell scripts in a scratch folder and checks which script
 * started, with which arguments and under which parent process. For each case the fixture writes
 * the scripts, points PATH at their folder and makes the call. The scripts report back through
 * files, so the test polls for a file instead of waiting on a process. When nothing should start,
 * it checks that the scratch folder gained no file.
 */
#include "platform/soundsettings/SoundSettings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using pemu::SoundSettingsPage;

// Stand-ins for the settings programs on a PATH of their own. Each writes its
// name, its arguments and its parent's process id to a file named after it.
struct Installed {
  bool pavucontrol;
  bool gnome;
};

struct SoundCase {
  const char* name;
  Installed installed;
  SoundSettingsPage page;
  const char* expectedProgram;  // nullptr: nothing starts
  const char* expectedArguments;
  friend void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }
};

class SoundSettingsTest : public testing::TestWithParam<SoundCase> {
 protected:
  // The script writes to a .tmp file and renames it, so Output never reads half a line. It calls
  // /bin/mv by its full path because PATH holds no system folder while the test runs.
  void Install(const std::string& program, bool executable) {
    const std::string path = bin_ + program;
    ScratchFolder::WriteText(path, "#!/bin/sh\necho \"$0|$*|$PPID\" > \"" +
                                       scratch_.Path(program + ".out") + ".tmp\"\n/bin/mv \"" +
                                       scratch_.Path(program + ".out") + ".tmp\" \"" +
                                       scratch_.Path(program + ".out") + "\"\n");
    chmod(path.c_str(), executable ? 0755 : 0644);
  }

  // What the program wrote, waiting for it a bounded time.
  std::string Output(const std::string& program) {
    // 500 rounds of 10 ms give about five seconds. After that the empty result fails the prefix
    // check in the test.
    const std::string path = scratch_.Path(program + ".out");
    for (int i = 0; i < 500; ++i) {
      if (access(path.c_str(), F_OK) == 0) return ScratchFolder::ReadText(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  ScratchFolder scratch_;
  // Initialised from scratch_, so it must be declared after it. The closing slash lets a program
  // name be appended directly.
  std::string bin_ = scratch_.Path("bin/");
};

TEST_P(SoundSettingsTest, StartsTheRightProgramDetached) {
  const SoundCase& c = GetParam();
  ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
  // Written in every case: "not installed" here means a file of that name without execute
  // permission, which the search has to pass over.
  Install("pavucontrol", c.installed.pavucontrol);
  if (c.installed.gnome) Install("gnome-control-center", true);
  ScopedEnv env;
  env.Set("PATH", "relative/bin:" + bin_);

  const bool started = pemu::OpenSoundSettings(c.page);
  // Detached: no child of ours is left to reap, running or not.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means that there is no child at all; waitpid would have given 0 for one still running
  // and its id for one that had ended.
  EXPECT_EQ(errno, ECHILD);

  if (c.expectedProgram == nullptr) {
    EXPECT_FALSE(started);
    // There is no event to wait for here, so a script started by mistake gets 50 ms to leave its
    // file.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ScratchFolder::Names(scratch_.path()), std::vector<std::string>{"bin"});
    return;
  }
  ASSERT_TRUE(started);
  std::string output = Output(c.expectedProgram);
  // For PlaybackPage this is the bin folder followed by "pavucontrol|--tab=3|"; what comes after
  // it is the parent's process id.
  const std::string prefix = bin_ + c.expectedProgram + "|" + c.expectedArguments + "|";
  ASSERT_EQ(output.rfind(prefix, 0), 0u) << output;
  // A program started as a direct child would report this process as its parent.
  EXPECT_NE(std::stol(output.substr(prefix.size())), static_cast<long>(getpid()));
}

const SoundCase kSoundCases[] = {
    {"RecordingPage", {true, true}, SoundSettingsPage::kRecording, "pavucontrol", "--tab=4"},
    {"PlaybackPage", {true, true}, SoundSettingsPage::kPlayback, "pavucontrol", "--tab=3"},
    {"GnomeRecording", {false, true}, SoundSettingsPage::kRecording, "gnome-control-center",
     "sound"},
    {"GnomePlayback", {false, true}, SoundSettingsPage::kPlayback, "gnome-control-center",
     "sound"},
    {"NeitherInstalled", {false, false}, SoundSettingsPage::kRecording, nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(SoundSettings, SoundSettingsTest, testing::ValuesIn(kSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
