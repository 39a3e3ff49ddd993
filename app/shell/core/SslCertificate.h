// Makes sure the secure local server has a usable certificate pair for its
// port (see CertificatePair.h): valid now and for 30 more days, key matching.
// When it has none, the certificate tool Pemu_Update beside the executable is
// run with the port (without a shell, for at most 60 s) and the pair is
// checked again. The secure server reads the pair at each handshake, so it
// may be started first.
//
//   if (EnsureSslCertificate(https.Port())) startUrl += "&HSPort=" + ...;
#pragma once

#include <chrono>
#include <string>

struct CertificateToolOptions {
  std::string program;  // empty: Pemu_Update beside the executable
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// True when the port has a usable pair, at once or after the tool ran; else
// a message box and false.
bool EnsureSslCertificate(int port, const CertificateToolOptions& tool = {});
