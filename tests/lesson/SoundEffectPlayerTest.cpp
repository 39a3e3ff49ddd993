// Sound effects: the installed copy, the cached copy, a download into the
// cache, and the Files and URLs that must not reach the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "app/lesson/FileManager.h"
#include "app/lesson/SoundEffectPlayer.h"
#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "platform/notifier/Notifier.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/ThisMachineSpellings.h"
#include "tests/lesson/LessonScratch.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/Mp3Fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// Two effects of different lengths, made once.
struct Effects {
  std::string shortMp3, longMp3;
  std::vector<int16_t> shortSamples, longSamples;
};

const Effects& MadeEffects() {
  static const Effects effects = [] {
    ScratchFolder folder;
    Effects e;
    if (MakeMp3(EffectTone(0.3), folder.Path("short.wav"), folder.Path("short.mp3")) &&
        MakeMp3(EffectTone(0.6, 660.0), folder.Path("long.wav"), folder.Path("long.mp3"))) {
      e.shortMp3 = ScratchFolder::ReadText(folder.Path("short.mp3"));
      e.longMp3 = ScratchFolder::ReadText(folder.Path("long.mp3"));
      e.shortSamples = DecodedMp3(folder.Path("short.mp3"));
      e.longSamples = DecodedMp3(folder.Path("long.mp3"));
    }
    return e;
  }();
  return effects;
}

class SoundEffectPlayerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(shortSamples_.empty());
    ASSERT_FALSE(longSamples_.empty());
  }
  static int Ms(const std::vector<int16_t>& samples) {
    return static_cast<int>(samples.size() * 1000 / 22050);
  }
  void Install(const std::string& relative, const std::string& bytes) {
    const std::string path = scratch_.Path("installed-sfx/") + relative;
    fs::create_directories(fs::path(path).parent_path());
    ScratchFolder::WriteText(path, bytes);
  }

  LessonScratch scratch_;
  LessonServer server_;
  const std::string& shortMp3_ = MadeEffects().shortMp3;
  const std::string& longMp3_ = MadeEffects().longMp3;
  const std::vector<int16_t>& shortSamples_ = MadeEffects().shortSamples;
  const std::vector<int16_t>& longSamples_ = MadeEffects().longSamples;
};

TEST_F(SoundEffectPlayerTest, DownloadsOnceIntoTheCacheAndPlaysTheCachedCopyAfterwards) {
  server_.Put("/fx/ok.mp3", shortMp3_);
  SoundEffectPlayer effects;
  EXPECT_EQ(effects.Play(L"sfx/v1.2/ok.mp3", server_.Url("/fx/ok.mp3")), Ms(shortSamples_));
  EXPECT_EQ(HeardAfter(shortSamples_.size()), shortSamples_);
  EXPECT_EQ(ScratchFolder::ReadText(scratch_.CacheFolder() + "sfx/v1.2/ok.mp3"), shortMp3_);
  EXPECT_THAT(ScratchFolder::Names(scratch_.CacheFolder() + "sfx/v1.2"), ElementsAre("ok.mp3"));

  server_.Put("/fx/ok.mp3", longMp3_);  // never refreshed, whatever the server holds now
  EXPECT_EQ(effects.Play(L"sfx/v1.2/ok.mp3", server_.Url("/fx/ok.mp3")), Ms(shortSamples_));
  EXPECT_EQ(server_.Requests("/fx/ok.mp3"), 1);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(SoundEffectPlayerTest, TheInstalledCopyWins) {
  Install("sfx/ok.mp3", longMp3_);
  fs::create_directories(scratch_.CacheFolder() + "sfx");
  ScratchFolder::WriteText(scratch_.CacheFolder() + "sfx/ok.mp3", shortMp3_);
  SoundEffectPlayer effects;
  EXPECT_EQ(effects.Play(L"sfx/ok.mp3", server_.Url("/fx/ok.mp3")), Ms(longSamples_));
  EXPECT_EQ(HeardAfter(longSamples_.size()), longSamples_);
  EXPECT_EQ(server_.AllRequests(), 0);
}

TEST_F(SoundEffectPlayerTest, FilesOutsideTheFoldersAreRefusedWithoutARequest) {
  server_.Put("/fx/x.mp3", shortMp3_);
  SoundEffectPlayer effects;
  for (const wchar_t* file : {L"../x.mp3", L"/x.mp3", L"", L"sfx/../../x.mp3", L"sfx/.."}) {
    EXPECT_EQ(effects.Play(file, server_.Url("/fx/x.mp3")), -1) << pemu::WideToUtf8(file);
  }
  EXPECT_EQ(server_.AllRequests(), 0);
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
  EXPECT_FALSE(fs::exists(scratch_.Path("cache/x.mp3")));
}

TEST_F(SoundEffectPlayerTest, AFailedDownloadLeavesNothingInTheCache) {
  SoundEffectPlayer effects;
  const std::string url = server_.UrlUtf8("/fx/missing.mp3");
  EXPECT_EQ(effects.Play(L"sfx/missing.mp3", pemu::Utf8ToWide(url)), -1);
  EXPECT_THAT(scratch_.boxes().texts(), ElementsAre("Error: Not able to download \"" + url +
                                                    "\" \n\n" + scratch_.SupportLine()));
  EXPECT_THAT(ScratchFolder::Names(scratch_.CacheFolder() + "sfx"), IsEmpty());

  server_.PutCut("/fx/torn.mp3", longMp3_);
  EXPECT_EQ(effects.Play(L"sfx/torn.mp3", server_.Url("/fx/torn.mp3")), -1);
  EXPECT_THAT(ScratchFolder::Names(scratch_.CacheFolder() + "sfx"), IsEmpty());

  server_.Put("/fx/huge.mp3", std::string(SoundEffectPlayer::kMaxEffectBytes + 1, '\0'));
  EXPECT_EQ(effects.Play(L"sfx/huge.mp3", server_.Url("/fx/huge.mp3")), -1);
  EXPECT_THAT(ScratchFolder::Names(scratch_.CacheFolder() + "sfx"), IsEmpty());
}

// An effect that cannot be written on a full disk, and a folder for it that
// cannot be made there: each box says that the disk holding the cache folder
// has no space left.
TEST_F(SoundEffectPlayerTest, BoxesAFullDiskCausesNameIt) {
  const std::string noSpace = "The disk holding the cache folder has no space left (No space left on device).\n";
  server_.Put("/fx/ding.mp3", longMp3_);
  SoundEffectPlayer effects;
  const std::string url = server_.UrlUtf8("/fx/ding.mp3");
  const pemu::FileSystemCalls old =
      pemu::SetFileSystemCallsForTesting({.fchmod = [](int, mode_t) { return errno = ENOSPC, -1; }});
  const int played = effects.Play(L"ding.mp3", pemu::Utf8ToWide(url));
  pemu::SetFileSystemCallsForTesting(old);
  EXPECT_EQ(played, -1);
  ShowCannotCreateBox(
      {.cannotCreate = "Cannot create cache folder =<", .cannotCreateEnd = ">.\n\n", .cannotCreateLast = "last\n"},
      "sfx/", ENOSPC);
  ShowCannotCreateBox({.cannotCreate = "Cannot create cache folder =<", .cannotCreateEnd = ">"}, "sfx/", ENOSPC);
  ShowCannotCreateBox({.cannotCreate = "Cannot create cache folder =<", .cannotCreateEnd = ">"}, "sfx/", EEXIST);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Error: Not able to download \"" + url + "\" \n\n" + noSpace + scratch_.SupportLine(),
                          "Cannot create cache folder =<sfx/>.\n\n" + noSpace + "last\n",
                          "Cannot create cache folder =<sfx/>\n" + noSpace, "Cannot create cache folder =<sfx/>"));
  EXPECT_THAT(ScratchFolder::Names(scratch_.CacheFolder()), testing::Not(testing::Contains("ding.mp3")));
}

TEST_F(SoundEffectPlayerTest, OnlyHttpAndHttpsAreFetched) {
  ScratchFolder::WriteText(scratch_.Path("local.mp3"), shortMp3_);
  SoundEffectPlayer effects;
  EXPECT_EQ(
      effects.Play(L"sfx/local.mp3", pemu::Utf8ToWide("file://" + scratch_.Path("local.mp3"))), -1);
  EXPECT_FALSE(fs::exists(scratch_.CacheFolder() + "sfx/local.mp3"));
}

// With a proxy in the environment, an effect's URL that spells this machine
// in a way the client refuses fails with the download box, as written and as
// a redirect's target; one the client takes is fetched direct; only another
// host goes through the proxy.
TEST_F(SoundEffectPlayerTest, NoSpellingOfThisMachineReachesAProxy) {
  server_.Put("/fx/ding.mp3", shortMp3_);
  FakeProxy proxy;
  scratch_.env().Set("http_proxy", proxy.url());
  SoundEffectPlayer effects;
  ExpectNoSpellingReachesAProxy(
      proxy, server_.port(), "/fx/ding.mp3",
      [&](const SpellingCall& c) {
        // A file of its own each time: a cached effect is never fetched again.
        const std::wstring file = L"sfx/" + std::to_wstring(c.index) + (c.redirected ? L"r" : L"") + L".mp3";
        return effects.Play(file, pemu::Utf8ToWide(c.url));
      },
      -1, [](const SpellingCall& c) { return "Error: Not able to download \"" + c.url; },
      [&](int played) { EXPECT_EQ(played, Ms(shortSamples_)); });
}

TEST_F(SoundEffectPlayerTest, AFileThatIsNoMp3IsNamedWithTheDecodersCode) {
  server_.Put("/fx/bad.mp3", std::string(4000, 'x'));
  SoundEffectPlayer effects;
  const std::string url = server_.UrlUtf8("/fx/bad.mp3");
  EXPECT_EQ(effects.Play(L"bad.mp3", pemu::Utf8ToWide(url)), -1);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Error: Not able to Load SoundEffect \"" + url + "\" (" +
                          std::to_string(ZWV_ERR_MP3_DECODE) + ") \n\n" + scratch_.SupportLine()));
}

TEST_F(SoundEffectPlayerTest, WithoutACacheFolderNothingIsFetched) {
  scratch_.env().Unset("HOME");
  scratch_.env().Unset("XDG_CACHE_HOME");
  server_.Put("/fx/ok.mp3", shortMp3_);
  SoundEffectPlayer effects;
  EXPECT_EQ(effects.Play(L"ok.mp3", server_.Url("/fx/ok.mp3")), -1);
  EXPECT_EQ(server_.AllRequests(), 0);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Error: SoundEffectPlayer::SoundEffectPlayer():  SHGetFolderPath() "
                          "failed.\n\n" +
                          scratch_.SupportLine()));
}

}  // namespace
