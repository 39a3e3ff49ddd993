// Pemu_Update <port>: makes the self-signed localhost certificate and key of
// the secure local server on that port (see CertificatePair.h). The program
// runs it at start-up when the port has no usable pair.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/shell/core/CertificatePair.h"

int main(int argc, char** argv) {
  int port = 0;
  const char* text = argc == 2 ? argv[1] : "";
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), port);
  if (argc != 2 || error != std::errc() || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr,
                 "usage: Pemu_Update <port>\n"
                 "Makes the localhost certificate and key of the program's secure local\n"
                 "server on <port> in the user data folder.\n");
    return 2;
  }
  const CertificatePair pair = CertificatePair::ForPort(port);
  std::string why;
  if (!pair.Make(-std::chrono::minutes(5), kCertificateLifetime, &why)) {
    std::fprintf(stderr, "Pemu_Update: %s\n", why.c_str());
    return 1;
  }
  std::printf("Pemu_Update: wrote %s\n", pair.certificatePath.c_str());
  return 0;
}
