// The certificate a secure local server presents, read from its pair of files
// at each TLS handshake (the files are parsed again only when they change).
// The server can therefore start before the certificate tool has made the
// pair, and picks up a remade pair without a restart. A handshake without a
// usable pair fails.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "app/shell/core/CertificatePair.h"

class HandshakeCertificate {
 public:
  HandshakeCertificate() = default;
  ~HandshakeCertificate();
  HandshakeCertificate(const HandshakeCertificate&) = delete;
  HandshakeCertificate& operator=(const HandshakeCertificate&) = delete;

  void SetPair(CertificatePair pair);

  // Makes `context` ask this object for the certificate at each handshake.
  void Attach(SSL_CTX* context);

 private:
  static int Select(SSL* ssl, void* self);
  bool Use(SSL* ssl);
  void Forget();

  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
  };
  static FileStamp StampOf(const std::string& path);
  static bool Same(const FileStamp& a, const FileStamp& b);

  std::mutex mutex_;
  CertificatePair pair_;
  FileStamp certificateStamp_;
  FileStamp keyStamp_;
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};
