// A test CA and server certificates made with the openssl program: one for
// 127.0.0.1 and localhost, one for another host name, both signed by the CA.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/ScratchFolder.h"

struct TestCertificates {
  explicit TestCertificates(const ScratchFolder& folder)
      : ca(folder.Path("ca.pem")),
        localCertificate(folder.Path("local.pem")),
        localKey(folder.Path("local.key")),
        otherCertificate(folder.Path("other.pem")),
        otherKey(folder.Path("other.key")) {
    const std::string dir = folder.path();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("openssl req -x509 " + key + " -keyout '" + dir + "ca.key' -out '" + ca +
        "' -days 2 -subj '/CN=Pemu Test CA'");
    Sign(dir, key, "local", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    Sign(dir, key, "other", "subjectAltName=DNS:other.example");
  }

  std::string ca, localCertificate, localKey, otherCertificate, otherKey;

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
  void Sign(const std::string& dir, const std::string& key, const std::string& name,
            const std::string& names) {
    ScratchFolder::WriteText(dir + name + ".ext", names + "\nbasicConstraints=CA:FALSE\n");
    Run("openssl req " + key + " -keyout '" + dir + name + ".key' -out '" + dir + name +
        ".csr' -subj '/CN=" + name + "'");
    Run("openssl x509 -req -in '" + dir + name + ".csr' -CA '" + ca + "' -CAkey '" + dir +
        "ca.key' -CAcreateserial -days 2 -out '" + dir + name + ".pem' -extfile '" + dir + name +
        ".ext'");
  }
};
