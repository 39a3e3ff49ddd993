/*
 * Finds a mixer program on the PATH and launches it as a detached process. OpenSoundSettings tries
 * its candidates in order of preference and hands the first path found to StartDetached, which
 * forks twice so that the caller waits only for a short-lived middle process.
 */
#include "platform/soundsettings/SoundSettings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace pemu {
namespace {

// The first executable file called name in a folder of $PATH.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  // The <= makes the loop end one step after the last folder: for "/a:/b" (size 5) start is 0, 3,
  // then 6.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    // Empty and relative entries are skipped, so nothing is started from the current folder.
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
      struct stat info;
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

// Starts the program in a grandchild that init adopts, so nobody has to wait
// for it. Only async-signal-safe calls run between fork and exec.
bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Built before the fork, because allocating memory is not async-signal-safe. The pointers borrow
  // from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close_range(3, ~0U, 0);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The middle process exits with 1 when the second fork failed. A failed exec happens in the
  // grandchild and still counts as started here.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool OpenSoundSettings(SoundSettingsPage page) {
  std::string program = FindProgram("pavucontrol");
  if (!program.empty()) {
    return StartDetached(program, {page == SoundSettingsPage::kRecording ? "--tab=4" : "--tab=3"});
  }
  program = FindProgram("gnome-control-center");
  if (!program.empty()) return StartDetached(program, {"sound"});
  return false;
}

}  // namespace pemu
