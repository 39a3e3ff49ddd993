// Runs a program of the machine (espeak-ng, sox, ...) without a shell.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// true when the program exits with status 0.
inline bool RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
