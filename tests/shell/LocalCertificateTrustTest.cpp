// Which certificate errors the browser view trusts: only the secure local
// server's own certificate, on its port.
#include <gtest/gtest.h>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/LocalCertificateTrust.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

// Makes certificate pairs for kPort and kPort + 7 before each test, so that a test has the
// server's own certificate and a second one, made with the same arguments, to tell it from.
class LocalCertificateTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the pairs are made, so that whatever is located through these variables lies in
    // the scratch folder.
    env_.Set("HOME", scratch_.path());
    env_.Set("XDG_DATA_HOME", scratch_.Path("data"));
    ASSERT_TRUE(CertificatePair::ForPort(kPort).Make(std::chrono::seconds(-60), std::chrono::days(30)));
    ASSERT_TRUE(CertificatePair::ForPort(kPort + 7).Make(std::chrono::seconds(-60), std::chrono::days(30)));
    own_ = CertificatePair::ForPort(kPort).CertificateDer();
    ASSERT_FALSE(own_.empty());
  }

  static constexpr int kPort = 50180;
  // Declared before env_, and so destroyed after it.
  ScratchFolder scratch_;
  ScopedEnv env_;
  std::string own_;
};

TEST_F(LocalCertificateTrustTest, OnlyTheLocalServersOwnCertificate) {
  const std::string other = CertificatePair::ForPort(kPort + 7).CertificateDer();
  struct Case {
    std::string url;
    int port;
    const std::string* certificate;
    bool trusted;
  };
  // Each refused row departs from a trusted one in a single respect. The row with 50187 in its URL
  // still passes kPort as the server's port, and the row with port 0 keeps 50180 in its URL.
  const Case cases[] = {
      {"https://localhost:50180/?cb&x&_=1", kPort, &own_, true},
      {"https://127.0.0.1:50180/", kPort, &own_, true},
      {"https://[::1]:50180/", kPort, &own_, true},
      {"https://LOCALHOST:50180/", kPort, &own_, true},
      {"https://localhost:50180/", kPort, &other, false},         // another certificate
      {"https://localhost:50187/", kPort, &own_, false},          // another port
      {"https://lesson.test:50180/", kPort, &own_, false},        // another host
      {"http://localhost:50180/", kPort, &own_, false},           // not https
      {"https://localhost.evil.test:50180/", kPort, &own_, false},
      {"https://localhost:50180/", 0, &own_, false},              // no secure server
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalServerCertificate(c.url, c.port, *c.certificate), c.trusted) << c.url;
  }
  // An empty certificate is refused even when URL and port match.
  EXPECT_FALSE(IsLocalServerCertificate("https://localhost:50180/", kPort, ""));
}

}  // namespace
