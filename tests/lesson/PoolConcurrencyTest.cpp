// The three command channels each have a pool and an effect player, and they
// share the cache folder: the same files fetched by several channels at once
// come out whole.
#include <gtest/gtest.h>

#include <thread>

#include "app/lesson/SoundEffectPlayer.h"
#include "app/lesson/ZwvPool.h"
#include "tests/lesson/Mp3Fixtures.h"
#include "tests/lesson/PackageBuilder.h"
#include "tests/lesson/PoolFixtures.h"

namespace {

class PoolConcurrency : public PoolTestBase {};

TEST_F(PoolConcurrency, ChannelsFetchingTheSameFilesLeaveThemWhole) {
  constexpr int kChannels = 3;
  std::vector<std::string> files;
  std::vector<std::wstring> urls;
  for (int i = 0; i < 4; ++i) {
    files.push_back(std::string(300000 + 1000 * i, static_cast<char>('a' + i)));
    server_.Put("/u/s" + std::to_string(i) + ".vda", files.back());
    urls.push_back(server_.Url("/u/s" + std::to_string(i) + ".vda"));
  }
  const std::string package = PackageBuilder().Entry(files[0], {0, 1}).Entry(files[1], {2}).Bytes();
  server_.Put("/u/p.vdas", package);
  ASSERT_TRUE(MakeMp3(EffectTone(0.2), scratch_.Path("ok.wav"), scratch_.Path("ok.mp3")));
  const std::string effect = ScratchFolder::ReadText(scratch_.Path("ok.mp3"));
  server_.Put("/fx/ok.mp3", effect);

  std::vector<int> results(kChannels, -9);
  {
    std::vector<std::jthread> channels;
    for (int c = 0; c < kChannels; ++c) {
      channels.emplace_back([&, c] {
        CZwvPool pool;
        SoundEffectPlayer effects;
        int failIndex = 0, failures = 0;
        for (int round = 0; round < 3; ++round) {
          failures +=
              pool.PreLoadSentences({urls[round % 4], urls[(round + 1) % 4]}, failIndex) != 0;
          failures += pool.PreLoadPackedSentences({server_.Url("/u/p.vdas")}, 3, failIndex) != 0;
        }
        failures += effects.Play(L"fx/ok.mp3", server_.Url("/fx/ok.mp3")) < 0;
        results[c] = failures;
      });
    }
  }
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(results[c], 0) << c;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ScratchFolder::ReadText(scratch_.CacheFolder() + "-u-s" + std::to_string(i) + ".vda"),
              files[i])
        << i;
  }
  EXPECT_EQ(ScratchFolder::ReadText(scratch_.CacheFolder() + "-u-p__1.vda"), files[0]);
  EXPECT_EQ(ScratchFolder::ReadText(scratch_.CacheFolder() + "-u-p__2.vda"), files[1]);
  EXPECT_EQ(ScratchFolder::ReadText(scratch_.CacheFolder() + "fx/ok.mp3"), effect);
  for (const std::string& name : ScratchFolder::Names(scratch_.CacheFolder())) {
    EXPECT_FALSE(name.ends_with(".part")) << name;  // every temporary file went
  }
}

}  // namespace
