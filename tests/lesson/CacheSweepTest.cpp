// The start-up sweep of the cache folder: what killed downloads and uploads
// left goes, and nothing that a live writer holds, in this process or in
// another one sharing the folder (two starts with different runtime folders
// each take themselves for the only instance).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/lesson/CacheDownload.h"
#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "tests/lesson/LessonScratch.h"
#include "tests/lesson/LessonServer.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

class CacheSweepTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(cache_); }

  LessonScratch scratch_;
  std::string cache_ = scratch_.CacheFolder();
};

TEST_F(CacheSweepTest, RemovesTheMp3sOfUploadsKilledWhileConverting) {
  for (const char* name :
       {"KivoAutoRecord3.mp3.Ab12Cd", "KivoAutoRecord-1.mp3.x9Y8z7", "KivoAutoRecord3.mp3",
        "KivoAutoRecord3.wav", "KivoAutoRecord.mp3.Ab12Cd", "KivoAutoRecordx.mp3.Ab12Cd",
        "KivoAutoRecord3.mp3.Ab12C", "KivoAutoRecord3.wav.Ab12Cd", "notes.mp3.Ab12Cd"}) {
    ScratchFolder::WriteText(cache_ + name, "take");
  }
  std::string converting = cache_ + "KivoAutoRecord4.mp3.XXXXXX";
  const int held = pemu::CreateHeldTemporary(converting, 0);
  ASSERT_GE(held, 0);

  pemu::DiagCapture quiet;
  EXPECT_EQ(RemoveStaleDownloads(), 2);
  EXPECT_TRUE(fs::exists(converting));
  ::close(held);
  EXPECT_THAT(ScratchFolder::Names(cache_),
              UnorderedElementsAre(fs::path(converting).filename().string(), "KivoAutoRecord.mp3.Ab12Cd",
                          "KivoAutoRecord3.mp3", "KivoAutoRecord3.mp3.Ab12C", "KivoAutoRecord3.wav",
                          "KivoAutoRecord3.wav.Ab12Cd", "KivoAutoRecordx.mp3.Ab12Cd",
                          "notes.mp3.Ab12Cd"));
}

// The temporary file of a download in the cache folder, once it holds at
// least some bytes; empty when none appears within ten seconds.
std::string PartlyDownloaded(const std::string& folder) {
  for (int i = 0; i < 1000; ++i) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".part" && entry.file_size() > 0) return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(CacheSweepTest, AnotherProcessesStartUpSweepLeavesALiveDownload) {
  LessonServer server;
  const std::string sentence(64 * 1024, 's');
  server.PutHeld("/slow.vda", sentence);
  const std::string target = cache_ + "slow.vda";
  const pid_t downloader = fork();
  ASSERT_GE(downloader, 0);
  if (downloader == 0) {
    pemu::DiagCapture quiet;
    _exit(DownloadToCache(server.UrlUtf8("/slow.vda"), target, 1 << 20) ? 0 : 1);
  }
  const std::string temporary = PartlyDownloaded(cache_);
  EXPECT_FALSE(temporary.empty());
  {
    pemu::DiagCapture quiet;
    EXPECT_EQ(RemoveStaleDownloads(), 0);  // this process starting beside the other
  }
  EXPECT_TRUE(fs::exists(temporary));
  server.Release();
  int status = -1;
  ASSERT_EQ(waitpid(downloader, &status, 0), downloader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ScratchFolder::ReadText(target), sentence);
  EXPECT_THAT(ScratchFolder::Names(cache_), ElementsAre("slow.vda"));
}

}  // namespace
