// Writes through an AtomicFile that another process began: one still
// running, whose temporary file a live writer holds, and one killed half way,
// whose temporary is stale.
//
//   ChildWrite live = BeginWriteInAChild(cache + "s_1.vda");   // live.temporary
//   std::string stale = KilledWrite(cache + "userpref.json");
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files/AtomicFile.h"

// A write that a child process began: its temporary file, and the child,
// which waits until killed.
struct ChildWrite {
  std::string temporary;
  pid_t child = -1;
  void Kill() {
    if (child <= 0) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  ~ChildWrite() { Kill(); }
};

inline ChildWrite BeginWriteInAChild(const std::string& target) {
  ChildWrite write;
  int ready[2];
  if (pipe(ready) != 0) return write;
  write.child = fork();
  if (write.child == 0) {
    pemu::AtomicFile file;
    const bool open = file.Open(target) && file.Write("half of a download");
    const std::string name = open ? file.temporaryPath() : std::string();
    (void)!::write(ready[1], name.data(), name.size());
    close(ready[1]);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char name[4096];
  const ssize_t n = read(ready[0], name, sizeof name);
  close(ready[0]);
  if (n > 0) write.temporary.assign(name, static_cast<size_t>(n));
  return write;
}

inline std::string KilledWrite(const std::string& target) {
  ChildWrite write = BeginWriteInAChild(target);
  write.Kill();
  return write.temporary;
}

