#include "app/shell/core/SslCertificate.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/shell/core/CertificatePair.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"

extern char** environ;

namespace {

constexpr int kToolTimedOut = 258;  // the code a timed-out wait reports

// Runs the tool with the port as its one argument; 0 when it ran and
// succeeded, else an error code (errno, its exit status, or a time-out).
int RunCertificateTool(int port, const CertificateToolOptions& tool) {
  const std::string program =
      tool.program.empty() ? pemu::ExecutableFolder() + "Pemu_Update" : tool.program;
  const std::string argument = std::to_string(port);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no sockets or files of ours
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return spawned;

  const auto deadline = std::chrono::steady_clock::now() + tool.timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return kToolTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

bool EnsureSslCertificate(int port, const CertificateToolOptions& tool) {
  const CertificatePair pair = CertificatePair::ForPort(port);
  if (pair.IsUsable(kCertificateRenewMargin)) return true;
  int code = RunCertificateTool(port, tool);
  if (code == 0 && pair.IsUsable(kCertificateRenewMargin)) return true;
  if (code == 0) code = -1;  // the tool ran but left no usable pair
  pemu::ShowMessageBox(
      {.text = "Kivo cannot query the certificate with the port, error code: " +
               std::to_string(code) + "\n" + pemu::SupportRequestLine(),
       .icon = pemu::BoxIcon::kError});
  return false;
}
