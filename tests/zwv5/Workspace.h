// A scratch folder in which the tests run the command-line programs they rely
// on (sox, lame, mpg123, zwvtool), with byte-level file helpers.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ScratchFolder.h"

class Workspace : public ScratchFolder {
 public:
  // Runs a shell command in the folder; its output goes to `output.txt`
  // there. Returns the exit status, -1 when it did not exit normally.
  int Run(const std::string& command) const {
    const std::string line = "cd '" + path() + "' && (" + command + ") >output.txt 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const { return ReadText(Path("output.txt")); }

  static std::vector<unsigned char> ReadBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  static void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    WriteText(path, std::string(bytes.begin(), bytes.end()));
  }
};
