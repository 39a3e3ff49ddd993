#include "app/shell/core/CertificatePair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/files/AtomicFile.h"
#include "platform/folders/Folders.h"

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NameExtension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

X509Ptr ReadCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr ReadKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  NameExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

X509Ptr NewCertificate(EVP_PKEY* key, std::chrono::seconds notBefore,
                       std::chrono::seconds lifetime) {
  X509Ptr certificate(X509_new());
  if (!certificate) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const bool ok =
      serialSet && X509_set_version(certificate.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(notBefore.count())) &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                      static_cast<long>((notBefore + lifetime).count())) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), name) == 1 &&
      X509_set_pubkey(certificate.get(), key) == 1 &&
      AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
      X509_sign(certificate.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(certificate) : nullptr;
}

template <typename Write>
std::string ToPem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

CertificatePair CertificatePair::ForPort(int port) {
  const std::string data = pemu::RoamingDataFolder();
  if (data.empty()) return {};
  const std::string stem = data + std::string(pemu::kProductFolderName) +
                           "/certificates/localhost-" + std::to_string(port);
  return {stem + ".crt", stem + ".key"};
}

bool CertificatePair::IsUsable(std::chrono::seconds margin) const {
  if (certificatePath.empty() || keyPath.empty()) return false;
  X509Ptr certificate = ReadCertificate(certificatePath);
  KeyPtr key = ReadKey(keyPath);
  if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) return false;
  std::time_t now = std::time(nullptr);
  std::time_t until = now + static_cast<std::time_t>(margin.count());
  return X509_cmp_time(X509_get0_notBefore(certificate.get()), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate.get()), &until) > 0;
}

bool CertificatePair::Make(std::chrono::seconds notBefore, std::chrono::seconds lifetime,
                           std::string* error) const {
  if (certificatePath.empty() || keyPath.empty()) {
    return Fail(error, "the user data folder is not known (no HOME)");
  }
  const std::string folder = certificatePath.substr(0, certificatePath.rfind('/') + 1);
  if (!pemu::CreateFolders(folder)) return Fail(error, "cannot create " + folder);

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(error, "cannot make a key");
  X509Ptr certificate = NewCertificate(key.get(), notBefore, lifetime);
  if (!certificate) return Fail(error, "cannot make a certificate");
  const std::string keyPem = ToPem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  const std::string certificatePem =
      ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  if (keyPem.empty() || certificatePem.empty()) return Fail(error, "cannot encode the pair");

  std::string why;
  if (!pemu::WriteFileAtomically(keyPath, keyPem, &why, 0600) ||
      !pemu::WriteFileAtomically(certificatePath, certificatePem, &why, 0644)) {
    return Fail(error, why);
  }
  return true;
}

std::string CertificatePair::CertificateDer() const {
  const X509Ptr certificate = ReadCertificate(certificatePath);
  if (!certificate) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}
