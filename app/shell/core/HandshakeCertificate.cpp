#include "app/shell/core/HandshakeCertificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

HandshakeCertificate::~HandshakeCertificate() { Forget(); }

void HandshakeCertificate::SetPair(CertificatePair pair) {
  std::lock_guard lock(mutex_);
  Forget();
  pair_ = std::move(pair);
}

void HandshakeCertificate::Attach(SSL_CTX* context) {
  SSL_CTX_set_cert_cb(context, &HandshakeCertificate::Select, this);
}

int HandshakeCertificate::Select(SSL* ssl, void* self) {
  return static_cast<HandshakeCertificate*>(self)->Use(ssl) ? 1 : 0;
}

bool HandshakeCertificate::Use(SSL* ssl) {
  std::lock_guard lock(mutex_);
  const FileStamp certificateStamp = StampOf(pair_.certificatePath);
  const FileStamp keyStamp = StampOf(pair_.keyPath);
  if (!certificate_ || !key_ || !Same(certificateStamp, certificateStamp_) ||
      !Same(keyStamp, keyStamp_)) {
    Forget();
    FILE* file = std::fopen(pair_.certificatePath.c_str(), "r");
    if (file) {
      certificate_ = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
    }
    file = std::fopen(pair_.keyPath.c_str(), "r");
    if (file) {
      key_ = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
      std::fclose(file);
    }
    if (!certificate_ || !key_ || X509_check_private_key(certificate_, key_) != 1) {
      Forget();
      return false;
    }
    certificateStamp_ = certificateStamp;
    keyStamp_ = keyStamp;
  }
  return SSL_use_certificate(ssl, certificate_) == 1 && SSL_use_PrivateKey(ssl, key_) == 1;
}

void HandshakeCertificate::Forget() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  certificate_ = nullptr;
  key_ = nullptr;
}

HandshakeCertificate::FileStamp HandshakeCertificate::StampOf(const std::string& path) {
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool HandshakeCertificate::Same(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}
