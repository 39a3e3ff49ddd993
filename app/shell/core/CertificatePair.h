// The self-signed localhost certificate of a secure local server and its
// private key: two PEM files per port in the user data folder,
//   <data>/Pemu10/certificates/localhost-<port>.crt  (mode 0644)
//   <data>/Pemu10/certificates/localhost-<port>.key  (mode 0600)
// The certificate tool (Pemu_Update) makes them; the secure server reads them
// at each handshake. Each file is written to a temporary file and renamed, so
// a reader never sees half of one.
#pragma once

#include <chrono>
#include <string>

struct CertificatePair {
  std::string certificatePath;
  std::string keyPath;

  // The pair of a port; both paths are empty when the data folder is unknown.
  static CertificatePair ForPort(int port);

  // True when both files parse, the key belongs to the certificate, and the
  // certificate is valid now and for at least `margin` more.
  bool IsUsable(std::chrono::seconds margin) const;

  // The certificate in DER form; empty when it cannot be read.
  std::string CertificateDer() const;

  // Makes a new key and certificate for localhost, 127.0.0.1 and ::1, valid
  // from `notBefore` (relative to now) for `lifetime`, and writes both files,
  // creating the folder. On failure `error` (when given) tells why.
  bool Make(std::chrono::seconds notBefore, std::chrono::seconds lifetime,
            std::string* error = nullptr) const;
};

// How long a certificate of the tool is valid, and how long before its end it
// is remade.
inline constexpr std::chrono::seconds kCertificateLifetime = std::chrono::days(365);
inline constexpr std::chrono::seconds kCertificateRenewMargin = std::chrono::days(30);
