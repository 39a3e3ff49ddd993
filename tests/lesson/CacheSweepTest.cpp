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
#include "tests/support/ChildWrite.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

class CacheSweepTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(cache_); }

  LessonScratch scratch_;
  std::string cache_ = scratch_.CacheFolder();
};

// One rule for every temporary: a killed writer's goes (an MP3 conversion
// here); another live process's, a learner's own files and whatever merely
// looks like a temporary stay.
TEST_F(CacheSweepTest, RemovesOnlyWhatKilledWritersLeft) {
  const std::string killed = KilledWrite(cache_ + "KivoAutoRecord4.mp3");
  ASSERT_FALSE(killed.empty());
  ChildWrite live = BeginWriteInAChild(cache_ + "KivoAutoRecord5.mp3");
  ASSERT_FALSE(live.temporary.empty());
  const std::vector<std::string> others = {".notes.2024.tmp", "KivoAutoRecord1.mp3.backup",
                                           "KivoAutoRecord3.mp3.Ab12Cd", "KivoAutoRecord3.wav",
                                           ".KivoAutoRecord3.mp3.Ab12Cd.part.bak"};
  for (const std::string& name : others) ScratchFolder::WriteText(cache_ + name, "take");

  pemu::DiagCapture quiet;
  EXPECT_EQ(RemoveStaleDownloads(), 1);
  EXPECT_EQ(quiet.text(), "Removed 1 temporary file(s) of writes an earlier run left unfinished\n");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live.temporary));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(cache_ + name)) << name;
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
