// Pemu10Renderer: the prefix of the embedded browser's renderer processes
// (--renderer-cmd-prefix). It runs the renderer command it is given and adds
// --unsafely-treat-insecure-origin-as-secure with the list in
// PEMU_RENDERER_SECURE_ORIGINS: on Qt 6.4 that switch, given to the browser
// process, never reaches the renderers, so pages of those origins would not be
// secure contexts. It adds nothing else.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: Pemu10Renderer <renderer> [arguments...]\n");
    return 2;
  }
  std::vector<char*> arguments(argv + 1, argv + argc);
  std::string secureOrigins;
  if (const char* list = std::getenv("PEMU_RENDERER_SECURE_ORIGINS"); list && *list) {
    secureOrigins = std::string("--unsafely-treat-insecure-origin-as-secure=") + list;
    arguments.push_back(secureOrigins.data());
  }
  arguments.push_back(nullptr);
  ::execv(argv[1], arguments.data());
  std::fprintf(stderr, "Pemu10Renderer: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
