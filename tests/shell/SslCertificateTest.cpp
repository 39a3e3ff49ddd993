/*
 * Checks how the secure local server gets a certificate that clients accept. EnsureSslCertificate
 * keeps a usable pair for a port, and otherwise runs a separate tool that writes a new one; when
 * that fails it returns false and shows one message box. The server and the tool meet only through
 * the pair's files, whose names carry the port, so a server may start first and pick the pair up
 * later. Each fixture test has its own home folder, because the pair's place is derived from the
 * environment.
 */
#include "app/shell/core/SslCertificate.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>

#include <gtest/gtest.h>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/KivoHttpServer.h"
#include "platform/folders/Folders.h"
#include "platform/notifier/Notifier.h"
#include "tests/shell/LoopbackHttp.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

// HOME in a scratch folder and a recording notifier.
class SslCertificateTest : public testing::Test {
 protected:
  // With both XDG variables unset the folders are derived from HOME alone, so certificates land
  // under .local/share in the scratch folder and not in the real user's folder.
  SslCertificateTest() {
    env_.Set("HOME", scratch_.path());
    env_.Unset("XDG_DATA_HOME");
    env_.Unset("XDG_CACHE_HOME");
  }
  // Declared before scoped_, which is initialised from it.
  std::shared_ptr<pemu::RecordingNotifier> notifier_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier scoped_{notifier_};
  ScratchFolder scratch_;
  ScopedEnv env_;
};

// The permission bits without the file type. For a missing file stat fills nothing in and the
// result is 0, which no test expects.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Tells whether a file was replaced by a new one, even if the contents looked alike.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// The system picks the port, so callers must ask Port() before they can name the certificate pair.
std::unique_ptr<KivoHttpServer> SecureServer() {
  return std::make_unique<KivoHttpServer>(
      HttpServerOptions{.firstPort = 0, .secure = true,
                        .allowedOrigins = std::vector<std::string>{"https://lessons.example.org"}},
      [](int) { return std::make_unique<FakeHandler>(); });
}

// Trusts nothing but caFile and verifies the server's name, so an answer proves that the server
// presented a certificate this file vouches for. A failed handshake gives an empty result, not a
// status.
httplib::Result VerifiedGet(int port, const std::string& caFile, const std::string& target) {
  httplib::SSLClient client("localhost", port);
  client.set_ca_cert_path(caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  return client.Get(target.c_str());
}

TEST_F(SslCertificateTest, ToolMakesAPairThatTheServerPresents) {
  auto server = SecureServer();
  ASSERT_TRUE(server->IsRunning());
  const CertificatePair pair = CertificatePair::ForPort(server->Port());
  EXPECT_EQ(pair.certificatePath, scratch_.Path(".local/share/Pemu10/certificates/localhost-" +
                                                std::to_string(server->Port()) + ".crt"));

  // Started before the pair exists: handshakes fail until the tool has run.
  EXPECT_FALSE(VerifiedGet(server->Port(), pair.certificatePath, "/?cb&x&_"));

  // Runs the real tool, with its default options, while the server is already listening.
  ASSERT_TRUE(EnsureSslCertificate(server->Port()));
  EXPECT_TRUE(notifier_->texts().empty());
  EXPECT_EQ(ModeOf(pair.keyPath), 0600u);
  EXPECT_TRUE(pair.IsUsable(std::chrono::days(300)));

  auto answer = VerifiedGet(server->Port(), pair.certificatePath, "/?cb&x&_");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  // The target's first part names the callback, the second is the command: cb and x give cb(...)
  // around the handler's answer to x.
  EXPECT_EQ(answer->body, "cb({\"value\":\"<R>x</R>\"})");

  // curl trusts the certificate as its own authority, for localhost and 127.0.0.1.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // Error output is joined to the normal output, so a refused certificate shows curl's reason in
    // the failure message.
    const std::string command = "curl -sS --max-time 10 --cacert '" + pair.certificatePath +
                                "' 'https://" + host + ":" + std::to_string(server->Port()) +
                                "/?cb&y&_=1' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // The output has been read to its end before the pipe is closed; pclose then waits for curl
    // and gives its exit status.
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0) << output;
    EXPECT_EQ(output, "cb({\"value\":\"<R>y</R>\"})") << host;
  }
}

TEST_F(SslCertificateTest, UsablePairIsKept) {
  const CertificatePair pair = CertificatePair::ForPort(50180);
  ASSERT_TRUE(pair.Make(-1min, kCertificateLifetime));
  const ino_t before = InodeOf(pair.certificatePath);
  // The tool's path does not exist, so success is possible only if no tool is started.
  EXPECT_TRUE(EnsureSslCertificate(50180, {.program = "/nonexistent/Pemu_Update"}));
  EXPECT_EQ(InodeOf(pair.certificatePath), before);
}

// All cases spoil the pair of the same port, and each starts by making it anew, so none depends on
// what the one before left.
TEST_F(SslCertificateTest, PairsThatAreRemade) {
  const CertificatePair pair = CertificatePair::ForPort(50187);
  const CertificatePair other = CertificatePair::ForPort(50194);
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"expired", [&] { ASSERT_TRUE(pair.Make(-std::chrono::days(400), kCertificateLifetime)); }},
      {"ends within 30 days",
       [&] { ASSERT_TRUE(pair.Make(-std::chrono::days(350), kCertificateLifetime)); }},
      {"not yet valid", [&] { ASSERT_TRUE(pair.Make(std::chrono::days(2), kCertificateLifetime)); }},
      {"key of another pair",
       [&] {
         // Both pairs are sound in themselves. Only the swapped key is wrong, so the check must
         // compare key and certificate, not just read each file.
         ASSERT_TRUE(pair.Make(-1min, kCertificateLifetime));
         ASSERT_TRUE(other.Make(-1min, kCertificateLifetime));
         std::filesystem::copy_file(other.keyPath, pair.keyPath,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"key missing",
       [&] {
         ASSERT_TRUE(pair.Make(-1min, kCertificateLifetime));
         std::filesystem::remove(pair.keyPath);
       }},
      {"certificate not PEM",
       [&] {
         ASSERT_TRUE(pair.Make(-1min, kCertificateLifetime));
         ScratchFolder::WriteText(pair.certificatePath, "-----BEGIN CERTIFICATE-----\nxx\n");
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    // Proves that the spoiling worked before the repair is judged. An ASSERT that fails inside
    // spoil leaves only the lambda, and the loop goes on.
    EXPECT_FALSE(pair.IsUsable(kCertificateRenewMargin)) << c.name;
    EXPECT_TRUE(EnsureSslCertificate(50187)) << c.name;
    // 300 days is far beyond the renewal margin, so a pair that was merely tolerated would not
    // pass.
    EXPECT_TRUE(pair.IsUsable(std::chrono::days(300))) << c.name;
    EXPECT_EQ(ModeOf(pair.keyPath), 0600u) << c.name;
  }
  EXPECT_TRUE(notifier_->texts().empty());
}

TEST_F(SslCertificateTest, ServerPicksUpARemadePairWithoutRestart) {
  auto server = SecureServer();
  const CertificatePair pair = CertificatePair::ForPort(server->Port());
  ASSERT_TRUE(pair.Make(-std::chrono::days(400), kCertificateLifetime));  // expired
  // The client refuses the expired certificate. The same server object must serve the new pair
  // below, so it cannot hold on to what it loaded first.
  EXPECT_FALSE(VerifiedGet(server->Port(), pair.certificatePath, "/?cb&x&_"));
  ASSERT_TRUE(EnsureSslCertificate(server->Port()));
  auto answer = VerifiedGet(server->Port(), pair.certificatePath, "/?cb&x&_");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
}

TEST_F(SslCertificateTest, ToolFailuresGiveABoxAndFalse) {
  // Each way of failing has its own code in the box. The newline in the expected text ends the
  // number, so that 2 is not found in 258.
  const struct {
    const char* name;
    CertificateToolOptions tool;
    const char* code;
  } cases[] = {
      {"tool missing", {.program = "/nonexistent/Pemu_Update"}, "error code: 2\n"},
      {"tool fails", {.program = "/bin/false"}, "error code: 1\n"},
      {"tool leaves no pair", {.program = "/bin/true"}, "error code: -1\n"},
      {"tool hangs", {.program = "/bin/sleep", .timeout = 200ms}, "error code: 258\n"},
  };
  for (const auto& c : cases) {
    const size_t before = notifier_->texts().size();
    EXPECT_FALSE(EnsureSslCertificate(50201, c.tool)) << c.name;
    // Exactly one more box for each failure. It is an ASSERT because back() below needs a text to
    // be there.
    ASSERT_EQ(notifier_->texts().size(), before + 1) << c.name;
    const std::string text = notifier_->texts().back();
    EXPECT_EQ(text.rfind("Kivo cannot query the certificate with the port, ", 0), 0u) << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(SslCertificateTest, NoUserDataFolderGivesFalse) {
  // The fixture has already unset XDG_DATA_HOME, so without HOME there is no place left to derive
  // the folder from.
  env_.Unset("HOME");
  EXPECT_FALSE(EnsureSslCertificate(50208));
  EXPECT_EQ(notifier_->texts().size(), 1u);
}

TEST(CertificateToolTest, RefusesBadArguments) {
  const std::string tool = pemu::ExecutableFolder() + "Pemu_Update";
  // The arguments go to the shell unquoted: the empty string gives no argument and "1 2" gives
  // two. 0 and 65536 lie just outside the range of ports, 1 to 65535.
  for (const std::string args : {"", "0", "65536", "80x", "1 2", "-5"}) {
    const int status = std::system((tool + " " + args + " 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2) << args;
  }
}

}  // namespace
