// Opening a file for reading only when it is a regular file. Opening a FIFO
// for reading waits until someone writes to it, and a device can wait for
// good; a reader given a path from outside (the page, the settings) must
// never wait on one, so it opens without waiting and then looks at what it
// got.
//
//   pemu::StdioFile file = pemu::OpenRegularFileForReading(path);
//   if (!file) return Fail();
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace pemu {

// A read-only, close-on-exec descriptor of the regular file `name` in the
// folder descriptor `folder` (AT_FDCWD: name is a path); -1 when it cannot be
// opened or is anything but a regular file. With followLink false a symbolic
// link as the last piece of name is refused too.
int OpenRegularFile(int folder, const char* name, bool followLink = true);

struct StdioFileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileClose>;

// The regular file at path as a binary stdio stream; null as above.
StdioFile OpenRegularFileForReading(const std::string& path);

}  // namespace pemu
