// The browser view's channels without the browser: ports for the start URL,
// the tool bar's stop, and the ordered shut-down with everything in flight.
#include "app/shell/core/ShellServices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/ChannelPolicy.h"
#include "platform/deeplink/RestDeepLinkClient.h"
#include "platform/http/HttpClient.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"
#include "tests/http/LoopbackServer.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/PackageBuilder.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/LimitedFileSystem.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://lessons.example.org";

// What the uploads of every handler ended with.
struct UploadResults {
  std::mutex mutex;
  std::vector<std::string> ended;
};

// A handler whose UPLOAD commands start an upload on a thread of its own (as
// the real uploader does), whose HOLD command asks the server to hold its
// answer for 3 s, and which counts its stops.
class TransferHandler : public PageCommandHandler {
 public:
  TransferHandler(std::string uploadUrl, std::shared_ptr<UploadResults> results)
      : uploadUrl_(std::move(uploadUrl)), results_(std::move(results)) {}
  ~TransferHandler() override {
    for (std::thread& upload : uploads_) upload.join();
  }

  std::wstring HandleCommand(std::wstring command, std::int32_t* delayMs) override {
    if (command == L"HOLD") {
      *delayMs = 3000;
      return L"held";
    }
    if (command.rfind(L"UPLOAD", 0) == 0) {
      const std::string path = command == L"UPLOAD-SLOW" ? "/slow" : "/silent";
      std::lock_guard lock(mutex_);
      ++running_;
      uploads_.emplace_back([this, path] {
        const pemu::HttpResponse response = pemu::HttpClient::Post(uploadUrl_ + path, "audio/mpeg", "mp3");
        {
          std::lock_guard lock(results_->mutex);
          results_->ended.push_back(path + (response.ok() ? " ok" : " stopped"));
        }
        std::lock_guard lock(mutex_);
        --running_;
        ended_.notify_all();
      });
      return L"UPLOAD_STUDENT_AUDIO_OK";
    }
    return L"";
  }
  void StopAll() override { ++stops_; }
  void FinishTransfers(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

  int stops() const { return stops_; }

 private:
  const std::string uploadUrl_;
  const std::shared_ptr<UploadResults> results_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::thread> uploads_;
  int running_ = 0;
  std::atomic<int> stops_{0};
};

// A command sent as the page sends it, by POST; the answer's body.
std::optional<std::string> Send(int port, const std::string& command) {
  httplib::Client client("localhost", port);
  client.set_read_timeout(20, 0);
  client.set_default_headers({{"Origin", kOrigin}});
  auto answer = client.Post("/", command, "text/plain");
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

class ShellServicesTest : public testing::Test {
 protected:
  ShellServicesTest() {
    env_.Set("HOME", scratch_.path());
    env_.Set("XDG_DATA_HOME", scratch_.Path("data"));
    env_.Set("XDG_CACHE_HOME", scratch_.Path("cache"));
    env_.Set("PEMU_SETTINGS", scratch_.Path("settings.json"));
    pemu::Settings::Reload();
  }
  ~ShellServicesTest() override {
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }

  // Servers on ports the system picks, commands from kOrigin, the gate open.
  ShellServicesOptions Options() {
    ShellServicesOptions options;
    options.http = {.firstPort = 0, .allowedOrigins = std::vector<std::string>{kOrigin}};
    options.https = {.firstPort = 0, .secure = true, .allowedOrigins = std::vector<std::string>{kOrigin}};
    return options;
  }

  ScratchFolder scratch_;
  ScopedEnv env_;
  std::shared_ptr<pemu::RecordingNotifier> boxes_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier scopedBoxes_{boxes_};
};

TEST_F(ShellServicesTest, ServersThatDidNotStartGivePortZeroAndAreSkippedByStopAll) {
  LoopbackServer taken, takenToo;  // other programs on the servers' ports
  taken.Start();
  takenToo.Start();
  std::vector<TransferHandler*> handlers;
  ShellServicesOptions options;
  options.http = {.firstPort = taken.port(), .portTries = 1};
  options.https = {.firstPort = takenToo.port(), .secure = true, .portTries = 1};
  options.makeHandler = [&handlers](int) {
    auto handler = std::make_unique<TransferHandler>("", std::make_shared<UploadResults>());
    handlers.push_back(handler.get());
    return handler;
  };
  ShellServices services(std::move(options));
  EXPECT_EQ(services.HttpPort(), 0);   // not the last port tried, which is another program's
  EXPECT_EQ(services.HttpsPort(), 0);  // no HSPort
  EXPECT_EQ(boxes_->texts().size(), 2u);
  ASSERT_EQ(handlers.size(), 1u);      // only the scheme's handler exists
  services.StopAll();
  EXPECT_EQ(handlers[0]->stops(), 1);
}

TEST_F(ShellServicesTest, PortsOfRunningServers) {
  ShellServices services(Options());
  EXPECT_GT(services.HttpPort(), 0);
  EXPECT_GT(services.HttpsPort(), 0);  // the certificate tool made its pair
  ASSERT_NE(services.SchemeHandler(), nullptr);
  services.ShutDown();
  EXPECT_EQ(services.SchemeHandler(), nullptr);
  EXPECT_EQ(services.HttpPort(), 0);
}

// The JSONP of the lesson page, as the program's browser sends it: the
// secret the services hand the browser is the one both servers take.
TEST_F(ShellServicesTest, BothServersTakeThePageSecretTheBrowserIsGiven) {
  ShellServices services(Options());
  services.OpenGate();
  const std::string secret = services.PageSecret();
  ASSERT_EQ(secret.size(), 32u);
  std::string other = secret;
  other[0] = other[0] == '0' ? '1' : '0';
  const std::string target = "/?cb&%3CFlashGame%20Action%3D'IS_ALIVE'%2F%3E&_=1";
  for (const bool secure : {false, true}) {
    const int port = secure ? services.HttpsPort() : services.HttpPort();
    for (const auto& [sent, status] : {std::pair{secret, 200}, std::pair{other, 403}}) {
      std::unique_ptr<httplib::ClientImpl> client;
      if (secure) {
        auto tls = std::make_unique<httplib::SSLClient>("localhost", port);
        tls->set_ca_cert_path(CertificatePair::ForPort(port).certificatePath.c_str());
        tls->enable_server_certificate_verification(true);
        client = std::move(tls);
      } else {
        client = std::make_unique<httplib::ClientImpl>("localhost", port);
      }
      client->set_read_timeout(20, 0);
      auto answer = client->Get(target.c_str(), {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                                 {kPageSecretHeader, sent}});
      ASSERT_TRUE(answer) << secure;
      EXPECT_EQ(answer->status, status) << secure << " " << (sent == secret);
    }
  }
}

// Temporary files of downloads that an earlier run was killed in (named as
// AtomicFile names them) are removed at start-up, in the cache folder, its
// sub-folders and the user model folder; other files stay.
TEST_F(ShellServicesTest, StartUpRemovesWhatInterruptedDownloadsLeft) {
  const std::vector<std::string> stale = {"cache/Pemu10/.-u1-s0.vda.pemu10-Ab12Cd.part",
                                          "cache/Pemu10/sfx/.ding.mp3.pemu10-Zz9Yy8.part",
                                          "data/Pemu10/.Sonex3.nnet.download.pemu10-Qq1Ww2.part"};
  const std::vector<std::string> kept = {"cache/Pemu10/-u1-s0.vda", "cache/Pemu10/notes.part",
                                         "cache/Pemu10/KivoAutoRecord0.wav"};
  for (const auto* names : {&stale, &kept}) {
    for (const std::string& name : *names) {
      std::filesystem::create_directories(std::filesystem::path(scratch_.Path(name)).parent_path());
      ScratchFolder::WriteText(scratch_.Path(name), names == &stale ? "half" : "whole");
    }
  }
  ShellServices services(Options());
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(scratch_.Path(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(scratch_.Path(name))) << name;
}

// A file system without links whose every link attempt is slow: a cut of a
// package into copies takes many seconds.
int SlowFailingLink(const char* existing, const char* name) {
  std::this_thread::sleep_for(2ms);
  return LimitedFileSystem::NoLink(existing, name);
}

// The termination signal's shut-down (channels closed at once, then the
// ordered shut-down) while PRELOAD cuts a package into copies: it ends within
// seconds, the preload is not reported ready, and the cut takes back what it
// wrote, leaving no temporary.
TEST_F(ShellServicesTest, AShutDownStopsTheCutOfAPackage) {
  constexpr int kIndexes = 5000;
  std::vector<int16_t> every(kIndexes);
  for (int i = 0; i < kIndexes; ++i) every[i] = static_cast<int16_t>(i);
  LessonServer lessons;
  lessons.Put("/p.vdas", PackageBuilder().Entry(std::string(16, 's'), every).Bytes());
  const std::string cache = scratch_.Path("cache/Pemu10/");
  {
    LimitedFileSystem slow(&SlowFailingLink);
    ShellServices services(Options());
    services.OpenGate();
    const int port = services.HttpPort();
    auto preload = std::async(std::launch::async, [&] {
      return Send(port, "<FlashGame Action='PRELOAD'><L Ext='rezi' UrlPrefix='" + lessons.UrlUtf8("/") +
                            "'><P IdxS='0' IdxE='" + std::to_string(kIndexes - 1) +
                            "' ZWVUrl='p.vdas'/></L></FlashGame>");
    });
    const auto sentenceFiles = [&] {
      const std::vector<std::string> names = ScratchFolder::Names(cache);
      return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".vda"); });
    };
    for (int i = 0; i < 1000 && sentenceFiles() < 20; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(sentenceFiles(), 20);
    EXPECT_TRUE(FinishesWithin(10s, [&] {
      services.Close();
      services.ShutDown();
    }));
    const std::optional<std::string> reply = preload.get();
    EXPECT_NE(reply.value_or("").find("SYS_ERROR"), std::string::npos) << reply.value_or("(no answer)");
  }
  pemu::HttpClient::ResumeAfterAbort();
  for (const std::string& name : ScratchFolder::Names(cache)) {
    EXPECT_FALSE(name.ends_with(".vda") || name.ends_with(".part")) << name;
  }
}

// The shut-down of the program with a held answer on a server, an upload
// that finishes within the grace time, one to a silent server and a deep-link
// request to a silent service: everything is joined, the silent transfers
// are stopped at the end of the grace time, and nothing hangs.
TEST(ShellShutdownConcurrency, EverythingInFlightIsJoined) {
  ScratchFolder scratch;
  ScopedEnv env;
  env.Set("HOME", scratch.path());
  env.Set("XDG_DATA_HOME", scratch.Path("data"));
  env.Set("XDG_CACHE_HOME", scratch.Path("cache"));
  auto boxes = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier scopedBoxes(boxes);

  LoopbackServer remote;
  remote.server().Post("/slow", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(300ms);
    response.set_content("1", "text/plain");
  });
  remote.server().Post("/silent", [&remote](const httplib::Request&, httplib::Response& response) {
    remote.Held(60s);
    response.set_content("1", "text/plain");
  });
  remote.server().Post("/deeplink", [&remote](const httplib::Request&, httplib::Response& response) {
    remote.Held(60s);
    response.set_content("{}", "application/json");
  });
  remote.Start();

  std::vector<TransferHandler*> handlers;
  auto uploads = std::make_shared<UploadResults>();
  ShellServicesOptions options;
  options.http = {.firstPort = 0, .allowedOrigins = std::vector<std::string>{kOrigin}};
  options.https = {.firstPort = 0, .secure = true, .allowedOrigins = std::vector<std::string>{kOrigin}};
  options.makeHandler = [&](int) {
    auto handler = std::make_unique<TransferHandler>(remote.Url(""), uploads);
    handlers.push_back(handler.get());
    return handler;
  };
  options.deepLink = std::make_unique<pemu::RestDeepLinkClient>(
      pemu::RestDeepLinkOptions{.address = remote.Url("/deeplink"), .key = "k"});
  options.transferGrace = 1500ms;
  ShellServices services(std::move(options));
  services.OpenGate();
  const int port = services.HttpPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(handlers.size(), 3u);
  TransferHandler* scheme = handlers[2];

  EXPECT_EQ(Send(port, "UPLOAD-SLOW"), "({\"value\":\"UPLOAD_STUDENT_AUDIO_OK\"})");
  EXPECT_EQ(Send(port, "UPLOAD-SILENT"), "({\"value\":\"UPLOAD_STUDENT_AUDIO_OK\"})");
  std::int32_t delay = 0;
  scheme->HandleCommand(L"UPLOAD-SILENT", &delay);
  auto held = std::async(std::launch::async, [port] { return Send(port, "HOLD"); });
  services.OpenDeepLinkSession();
  std::this_thread::sleep_for(200ms);  // the requests are on their way

  ASSERT_TRUE(FinishesWithin(10s, [&] { services.ShutDown(); }));
  {
    // The upload that could finish in its grace time did; the silent ones
    // were stopped at its end.
    std::lock_guard lock(uploads->mutex);
    std::sort(uploads->ended.begin(), uploads->ended.end());
    EXPECT_EQ(uploads->ended, (std::vector<std::string>{"/silent stopped", "/silent stopped", "/slow ok"}));
  }
  EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(held.get(), "({\"value\":\"held\"})");  // sent at once when the server stopped
  remote.Stop();
  pemu::HttpClient::ResumeAfterAbort();
}

// A handler whose FETCH command waits for a download, as PRELOAD does.
class FetchHandler : public PageCommandHandler {
 public:
  explicit FetchHandler(std::string url) : url_(std::move(url)) {}
  std::wstring HandleCommand(std::wstring command, std::int32_t*) override {
    if (command != L"FETCH") return L"alive";
    return pemu::HttpClient::Get(url_).ok() ? L"fetched" : L"failed";
  }
  void StopAll() override {}

 private:
  const std::string url_;
};

// SIGTERM's first step comes from another thread while commands wait for a
// server that trickles a byte a second for 100 s: each returns at once with
// its failure reply, and no channel takes another command.
class ShellCloseConcurrency : public ShellServicesTest {};

TEST_F(ShellCloseConcurrency, CloseFromAnotherThreadEndsCommandsWaitingForATransferAndTakesNoMore) {
  std::atomic<int> trickled{0};
  LoopbackServer remote;
  remote.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= 100 || (offset > 0 && remote.Held(1s))) {
        sink.done();
        return true;
      }
      sink.write("t", 1);
      ++trickled;
      return true;
    });
  });
  remote.Start();
  ShellServicesOptions options = Options();
  std::vector<PageCommandHandler*> handlers;
  options.makeHandler = [&](int) {
    auto handler = std::make_unique<FetchHandler>(remote.Url("/trickle"));
    handlers.push_back(handler.get());
    return handler;
  };
  ShellServices services(std::move(options));
  services.OpenGate();
  const int port = services.HttpPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(handlers.size(), 3u);
  EXPECT_TRUE(services.TakesCommands());

  auto overHttp = std::async(std::launch::async, [port] { return Send(port, "FETCH"); });
  auto overScheme = std::async(std::launch::async, [&] {
    std::int32_t delay = 0;
    return handlers[2]->HandleCommand(L"FETCH", &delay);
  });
  for (int i = 0; i < 500 && trickled < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(trickled.load(), 2);

  std::thread([&] { services.Close(); }).join();
  EXPECT_FALSE(services.TakesCommands());
  ASSERT_EQ(overHttp.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(overHttp.get(), "({\"value\":\"failed\"})");
  ASSERT_EQ(overScheme.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(overScheme.get(), L"failed");
  EXPECT_EQ(Send(port, "IS_ALIVE"), std::nullopt);

  EXPECT_TRUE(FinishesWithin(5s, [&] { services.ShutDown(); }));
  remote.Stop();
  pemu::HttpClient::ResumeAfterAbort();
}

}  // namespace
