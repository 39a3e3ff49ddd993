// Preloading sentence files and sentence packages from a lesson server on
// loopback into the cache folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/lesson/CacheDownload.h"
#include "app/lesson/FileManager.h"
#include "app/lesson/SentencePackage.h"
#include "app/lesson/ZwvPool.h"
#include "platform/files/AtomicFile.h"
#include "platform/notifier/Notifier.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/ThisMachineSpellings.h"
#include "tests/lesson/PackageBuilder.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/support/LimitedFileSystem.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// What the sentence files in a folder take on disk, as the file system counts it.
int64_t SentenceFilesDiskBytes(const std::string& folder) {
  int64_t bytes = 0;
  for (const std::string& name : ScratchFolder::Names(folder)) {
    struct stat info {};
    if (name.ends_with(".vda") && stat((folder + name).c_str(), &info) == 0) {
      bytes += static_cast<int64_t>(info.st_blocks) * 512;
    }
  }
  return bytes;
}

class PoolPreloadTest : public PoolTestBase {
 protected:
  void SetUp() override {
    PoolTestBase::SetUp();
    pemu::DiagCapture quiet;
    pool_ = std::make_unique<CZwvPool>();
  }
  std::string Cached(const std::string& name) const { return scratch_.CacheFolder() + name; }
  // Names in the cache folder that are not what an earlier step left.
  std::vector<std::string> CacheNames() const {
    return ScratchFolder::Names(scratch_.CacheFolder());
  }

  std::unique_ptr<CZwvPool> pool_;
  int failIndex_ = 0;
};

TEST_F(PoolPreloadTest, DownloadsOneFilePerUrlAndFillsGapsWithThePreviousFile) {
  server_.Put("/u1/s0.vda", "zero");
  server_.Put("/u1/s2.vda", "two");
  ASSERT_EQ(pool_->PreLoadSentences(
                {server_.Url("/u1/s0.vda"), L"", server_.Url("/u1/s2.vda"), L""}, failIndex_),
            0);
  EXPECT_TRUE(pool_->IsPreloaded());
  EXPECT_EQ(pool_->SentenceCount(), 4);
  EXPECT_EQ(pool_->CurrentSentence(), -1);
  EXPECT_THAT(pool_->LocalPaths(), ElementsAre(Cached("-u1-s0.vda"), Cached("-u1-s0.vda"),
                                               Cached("-u1-s2.vda"), Cached("-u1-s2.vda")));
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-s0.vda")), "zero");
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-s2.vda")), "two");
  EXPECT_THAT(CacheNames(), ElementsAre("-u1-s0.vda", "-u1-s2.vda"));  // no temporary file left
}

TEST_F(PoolPreloadTest, RepeatingAListDownloadsNothingAndAnotherListOfTheFolderDownloads) {
  server_.Put("/u1/s0.vda",
              poolfixtures::SentenceFile(synthetic::SeaShoeMan(7), poolfixtures::kSeaShoeMan));
  server_.Put("/u1/s1.vda", "one");
  const std::vector<std::wstring> list = {server_.Url("/u1/s0.vda"), server_.Url("/u1/s1.vda")};
  ASSERT_EQ(pool_->PreLoadSentences(list, failIndex_), 0);
  ASSERT_TRUE(pool_->LoadSentence(0));
  const ZWVFile* loaded = pool_->Record(0);
  ASSERT_EQ(pool_->PreLoadSentences(list, failIndex_), 0);
  EXPECT_EQ(server_.Requests("/u1/s0.vda"), 1);
  EXPECT_EQ(server_.Requests("/u1/s1.vda"), 1);
  EXPECT_EQ(pool_->Record(0), loaded);  // the pool stays as it was
  EXPECT_EQ(pool_->SentenceCount(), 2);

  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s1.vda")}, failIndex_), 0);
  EXPECT_EQ(server_.Requests("/u1/s1.vda"), 2);
  EXPECT_EQ(pool_->SentenceCount(), 1);
}

TEST_F(PoolPreloadTest, UrlsDifferingInTheirQueryGetFilesOfTheirOwn) {
  server_.Put("/u1/s.vda?v=1", "first tutor");
  server_.Put("/u1/s.vda?v=2", "second tutor");
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s.vda?v=1"), server_.Url("/u1/s.vda?v=2")},
                                    failIndex_),
            0);
  ASSERT_EQ(pool_->LocalPaths().size(), 2u);
  EXPECT_EQ(ScratchFolder::ReadText(pool_->LocalPaths()[0]), "first tutor");
  EXPECT_EQ(ScratchFolder::ReadText(pool_->LocalPaths()[1]), "second tutor");
}

// Paths differing only in '/' against '-', and one path on two servers, make
// one cache name; each URL of the list still keeps a file of its own.
TEST_F(PoolPreloadTest, UrlsMeetingOnOneNameKeepTheirOwnFiles) {
  const synthetic::Take seaShoeMan = synthetic::SeaShoeMan(7);
  const synthetic::Take nameFan = poolfixtures::NameFanTake(11);
  const synthetic::Take thirdTake = synthetic::SeaShoeMan(23);
  LessonServer otherHost;
  server_.Put("/u1/s0.vda", poolfixtures::SentenceFile(seaShoeMan, poolfixtures::kSeaShoeMan));
  server_.Put("/u1-s0.vda", poolfixtures::SentenceFile(nameFan, poolfixtures::kNameFan));
  otherHost.Put("/u1/s0.vda", poolfixtures::SentenceFile(thirdTake, poolfixtures::kSeaShoeMan));
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s0.vda"), server_.Url("/u1-s0.vda"),
                                     otherHost.Url("/u1/s0.vda")},
                                    failIndex_),
            0);
  ASSERT_EQ(pool_->LocalPaths().size(), 3u);
  EXPECT_EQ(pool_->LocalPaths()[0], Cached("-u1-s0.vda"));
  EXPECT_EQ(CacheNames().size(), 3u);

  const synthetic::Take* takes[] = {&seaShoeMan, &nameFan, &thirdTake};
  for (int i = 0; i < 3; ++i) {
    LessonScratch::ResetLoudspeaker();
    EXPECT_EQ(pool_->Renew(i, 1, 0).rfind(L"<t_wave_y>", 0), 0u) << i;
    EXPECT_GT(pool_->PlayTeacherWave(i, -1, 1.0f), 0) << i;
    EXPECT_EQ(HeardAfter(takes[i]->samples.size()), takes[i]->samples) << i;
  }
}

TEST_F(PoolPreloadTest, AnEmptyListReleasesTheOldSentences) {
  server_.Put("/u1/s0.vda",
              poolfixtures::SentenceFile(synthetic::SeaShoeMan(7), poolfixtures::kSeaShoeMan));
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s0.vda")}, failIndex_), 0);
  ASSERT_TRUE(pool_->LoadSentence(0));
  EXPECT_EQ(pool_->PreLoadSentences({}, failIndex_), 0);  // ASan: nothing of sentence 0 leaks
  EXPECT_TRUE(pool_->IsPreloaded());
  EXPECT_EQ(pool_->SentenceCount(), 0);
  EXPECT_EQ(pool_->Record(0), nullptr);
}

TEST_F(PoolPreloadTest, UrlsThatCannotBeSplitFailWithTheParseBox) {
  server_.Put("/u1/s0.vda", "zero");
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s0.vda")}, failIndex_), 0);

  // The first URL is split before anything changes.
  for (const std::wstring& first : {std::wstring(), std::wstring(L"file:///etc/passwd")}) {
    EXPECT_EQ(pool_->PreLoadSentences({first, server_.Url("/u1/s0.vda")}, failIndex_), -1);
    EXPECT_TRUE(pool_->IsPreloaded());
  }
  EXPECT_EQ(failIndex_, 0);
  EXPECT_EQ(scratch_.boxes().texts()[1],
            "Error: Not able to parse \"file:///etc/passwd\"\n" + scratch_.SupportLine());

  // A later one fails the preload with its index.
  EXPECT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s0.vda"), L"ftp://host/s1.vda"}, failIndex_),
            -1);
  EXPECT_EQ(failIndex_, 1);
  EXPECT_FALSE(pool_->IsPreloaded());
  EXPECT_EQ(server_.AllRequests(), 2);
}

TEST_F(PoolPreloadTest, AFailedDownloadNamesItsIndexAndLeavesThePoolEmpty) {
  server_.Put("/u1/s0.vda", "zero");
  server_.Fail("/u1/s1.vda", 404);
  EXPECT_EQ(
      pool_->PreLoadSentences({server_.Url("/u1/s0.vda"), server_.Url("/u1/s1.vda")}, failIndex_),
      -1);
  EXPECT_EQ(failIndex_, 1);
  EXPECT_FALSE(pool_->IsPreloaded());
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Error: Not able to download \"" + server_.UrlUtf8("/u1/s1.vda") +
                          "\" \n\n" + scratch_.SupportLine()));
  EXPECT_THAT(CacheNames(), IsEmpty());  // the failed preload took back its first download
}

// With a proxy in the environment, a sentence URL that spells this machine
// in a way the client refuses fails the preload with the download box, as
// written and as a redirect's target; one the client takes is fetched
// direct; only another host goes through the proxy.
TEST_F(PoolPreloadTest, NoSpellingOfThisMachineReachesAProxy) {
  server_.Put("/u1/s0.vda", "zero");
  FakeProxy proxy;
  scratch_.env().Set("http_proxy", proxy.url());
  ExpectNoSpellingReachesAProxy(
      proxy, server_.port(), "/u1/s0.vda",
      [&](const SpellingCall& c) { return pool_->PreLoadSentences({pemu::Utf8ToWide(c.url)}, failIndex_); }, -1,
      [](const SpellingCall& c) { return "Error: Not able to download \"" + c.url; },
      [](int result) { EXPECT_EQ(result, 0); });
}

// A sentence file that cannot be written on a full disk: the download's box
// says that the disk holding the cache folder has no space left.
TEST_F(PoolPreloadTest, ADownloadThatCannotBeWrittenNamesTheFullDisk) {
  server_.Put("/u1/s0.vda", "zero");
  const pemu::FileSystemCalls old =
      pemu::SetFileSystemCallsForTesting({.fchmod = [](int, mode_t) { return errno = ENOSPC, -1; }});
  pemu::DiagCapture log;
  const int result = pool_->PreLoadSentences({server_.Url("/u1/s0.vda")}, failIndex_);
  pemu::SetFileSystemCallsForTesting(old);
  EXPECT_EQ(result, -1);
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("Error: Not able to download \"" + server_.UrlUtf8("/u1/s0.vda") + "\" \n\n" +
                          "The disk holding the cache folder has no space left (No space left on device).\n" +
                          scratch_.SupportLine()));
  EXPECT_THAT(CacheNames(), IsEmpty());
}

// A download reads no folder, however full the cache folder: what a killed
// run left (see AtomicFile) waits for the start-up sweep. Downloads are
// private to the learner.
TEST_F(PoolPreloadTest, DownloadsReadNoFolderAndLeaveLeftoversToTheStartUpSweep) {
  ScratchFolder::WriteText(Cached(".-u1-s0.vda.pemu10-k1Ll3d.part"), "half of s0");
  ScratchFolder::WriteText(Cached(".-u1-s9.vda.pemu10-k1Ll3d.part"), "half of s9");
  for (int i = 0; i < 500; ++i) ScratchFolder::WriteText(Cached("old_" + std::to_string(i)), "");
  server_.Put("/u1/s0.vda", "zero");
  server_.Put("/u1/p.vdas", PackageBuilder().Entry("packed", {0, 1}).Bytes());
  const int scans = pemu::FolderScansForTesting();
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/u1/s0.vda")}, failIndex_), 0);
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, 2, failIndex_), 0);
  EXPECT_EQ(pemu::FolderScansForTesting(), scans);
  EXPECT_TRUE(fs::exists(Cached(".-u1-s0.vda.pemu10-k1Ll3d.part")));
  for (const char* name : {"-u1-s0.vda", "-u1-p_.vdas", "-u1-p__0.vda", "-u1-p__1.vda"}) {
    struct stat info {};
    ASSERT_EQ(stat(Cached(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }

  pemu::DiagCapture quiet;
  EXPECT_EQ(RemoveStaleDownloads(), 2);
  EXPECT_EQ(CacheNames().size(), 504u);  // the four sentence files and the 500 others
}

// DEL_CACHED_DATA of another channel while a later file still downloads:
// the list is not ready, for the first file is gone.
TEST_F(PoolPreloadTest, AFileDeletedBeforeTheListEndsFailsThePreload) {
  server_.Put("/u1/s0.vda", "zero");
  server_.PutHeld("/u1/s1.vda", std::string(64 * 1024, '1'));
  auto preload = std::async(std::launch::async, [&] {
    return pool_->PreLoadSentences({server_.Url("/u1/s0.vda"), server_.Url("/u1/s1.vda")}, failIndex_);
  });
  for (int i = 0; i < 1000 && server_.Requests("/u1/s1.vda") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CFileManager files;
  files.DeleteCacheFiles(files.GetCacheFolder(), {L"vdas", L"vda", L"mp3"});
  pemu::DiagCapture log;
  server_.Release();
  EXPECT_EQ(preload.get(), -1);
  EXPECT_EQ(failIndex_, 0);
  EXPECT_FALSE(pool_->IsPreloaded());
  EXPECT_THAT(log.error(), HasSubstr("-u1-s0.vda"));
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
  EXPECT_THAT(CacheNames(), IsEmpty());  // what it wrote after the deletion is taken back
}

TEST_F(PoolPreloadTest, AShortPathNamesTheFileAfterWhatThereIs) {
  server_.Put("/a", "short");
  ASSERT_EQ(pool_->PreLoadSentences({server_.Url("/a")}, failIndex_), 0);
  EXPECT_THAT(pool_->LocalPaths(), ElementsAre(Cached("-a.vda")));
}

// ---- Packages ------------------------------------------------------------------

TEST_F(PoolPreloadTest, CutsPackagesIntoSentenceFilesByIndex) {
  server_.Put("/u1/a.vdas", PackageBuilder().Entry("shared", {0, 2}).Entry("early", {3}).Bytes());
  server_.Put("/u1/b.vdas", PackageBuilder().Entry("late", {3}).Entry("unreferenced", {}).Bytes());
  server_.Put("/u1/empty.vdas", PackageBuilder().FileCount(0).Bytes());
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u1/a.vdas"), server_.Url("/u1/empty.vdas"),
                                           server_.Url("/u1/b.vdas")},
                                          5, failIndex_),
            0);
  EXPECT_EQ(pool_->SentenceCount(), 5);
  EXPECT_THAT(pool_->LocalPaths(), ElementsAre(Cached("-u1-a__0.vda"), "", Cached("-u1-a__2.vda"),
                                               Cached("-u1-b__3.vda"), ""));
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-a__0.vda")), "shared");
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-a__2.vda")), "shared");
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-a__3.vda")), "early");
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-b__3.vda")), "late");
}

TEST_F(PoolPreloadTest, AnEntryOfManyIndexesIsWrittenOnceAndSharedByItsNames) {
  constexpr int kIndexes = 3000;
  const synthetic::Take take = synthetic::SeaShoeMan(7);
  const std::string sentence = poolfixtures::SentenceFile(take, poolfixtures::kSeaShoeMan);
  std::vector<int16_t> indexes(kIndexes);
  for (int i = 0; i < kIndexes; ++i) indexes[i] = static_cast<int16_t>(i);
  server_.Put("/u1/p.vdas", PackageBuilder().Entry(sentence, indexes).Bytes());
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, kIndexes, failIndex_), 0);

  // Every index keeps its own name, and all names are one file on disk.
  struct stat first {};
  ASSERT_EQ(stat(Cached("-u1-p__0.vda").c_str(), &first), 0);
  EXPECT_EQ(first.st_nlink, static_cast<nlink_t>(kIndexes));
  EXPECT_EQ(first.st_size, static_cast<off_t>(sentence.size()));
  ASSERT_EQ(pool_->LocalPaths().size(), static_cast<size_t>(kIndexes));
  EXPECT_EQ(pool_->LocalPaths()[kIndexes - 1], Cached("-u1-p__2999.vda"));
  struct stat last {};
  ASSERT_EQ(stat(pool_->LocalPaths()[kIndexes - 1].c_str(), &last), 0);
  EXPECT_EQ(last.st_ino, first.st_ino);
  EXPECT_EQ(CacheNames().size(), static_cast<size_t>(kIndexes) + 1);  // and the package

  EXPECT_EQ(pool_->Renew(kIndexes - 1, 1, 0).rfind(L"<t_wave_y>", 0), 0u);
  const size_t n = take.samples.size();
  EXPECT_GT(pool_->PlayTeacherWave(kIndexes - 1, -1, 1.0f), 0);
  EXPECT_EQ(HeardAfter(n), take.samples);
}

// Every index is named once, after the last entry that names it, however
// many entries name it: five entries each naming every index make as many
// names as one entry would, and each index plays the entry it kept.
TEST_F(PoolPreloadTest, EachIndexIsNamedOnceAfterItsLastEntry) {
  constexpr int kIndexes = 32767;
  std::vector<int16_t> every(kIndexes);
  for (int i = 0; i < kIndexes; ++i) every[i] = static_cast<int16_t>(i);
  PackageBuilder five;
  for (char c : std::string("abcde")) five.Entry(std::string(16, c), every);
  server_.Put("/u1/p.vdas", five.Bytes());
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, kIndexes, failIndex_), 0);
  EXPECT_EQ(CacheNames().size(), static_cast<size_t>(kIndexes) + 1);  // and the package
  struct stat first {}, last {};
  ASSERT_EQ(stat(Cached("-u1-p__0.vda").c_str(), &first), 0);
  ASSERT_EQ(stat(Cached("-u1-p__32766.vda").c_str(), &last), 0);
  EXPECT_EQ(first.st_ino, last.st_ino);
  EXPECT_EQ(first.st_nlink, static_cast<nlink_t>(kIndexes));
  EXPECT_EQ(ScratchFolder::ReadText(Cached("-u1-p__32766.vda")), std::string(16, 'e'));

  // Real sentences, where later entries take some indexes from earlier ones.
  const synthetic::Take takes[] = {synthetic::SeaShoeMan(7), poolfixtures::NameFanTake(11),
                                   synthetic::SeaShoeMan(23)};
  const wchar_t* texts[] = {poolfixtures::kSeaShoeMan, poolfixtures::kNameFan,
                         poolfixtures::kSeaShoeMan};
  const std::vector<int16_t> named[] = {{0, 1, 2, 3, 4, 5}, {2, 3, 4, 1}, {4, 0, 4}};
  const int kept[] = {2, 1, 1, 1, 2, 0};  // each index's last entry
  PackageBuilder mixed;
  for (int e = 0; e < 3; ++e) mixed.Entry(poolfixtures::SentenceFile(takes[e], texts[e]), named[e]);
  server_.Put("/u2/p.vdas", mixed.Bytes());
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u2/p.vdas")}, 6, failIndex_), 0);
  for (int i = 0; i < 6; ++i) {
    LessonScratch::ResetLoudspeaker();
    EXPECT_EQ(pool_->Renew(i, 1, 0).rfind(L"<t_wave_y>", 0), 0u) << i;
    EXPECT_GT(pool_->PlayTeacherWave(i, -1, 1.0f), 0) << i;
    EXPECT_EQ(HeardAfter(takes[kept[i]].samples.size()), takes[kept[i]].samples) << i;
  }
}

// On a file system without hard links every index gets a copy of its own.
TEST_F(PoolPreloadTest, WithoutHardLinksEachIndexGetsACopy) {
  LimitedFileSystem fat;
  PackageBuilder package;
  for (int e = 0; e < 3; ++e) {
    std::vector<int16_t> indexes;
    for (int i = 0; i < 5; ++i) indexes.push_back(static_cast<int16_t>(e * 5 + i));
    package.Entry(std::string(4096, static_cast<char>('a' + e)), indexes);
  }
  server_.Put("/p.vdas", package.Bytes());
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 15, failIndex_), 0);
  EXPECT_EQ(CacheNames().size(), 16u);  // 15 sentence files and the package
  EXPECT_LE(SentenceFilesDiskBytes(scratch_.CacheFolder()),
            SentencePackage::WriteBound(static_cast<int64_t>(package.Bytes().size())));
  for (int i = 0; i < 15; ++i) {
    const std::string path = Cached("-p__" + std::to_string(i) + ".vda");
    EXPECT_EQ(pool_->LocalPaths()[i], path);
    EXPECT_EQ(ScratchFolder::ReadText(path), std::string(4096, static_cast<char>('a' + i / 5)));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << i;
  }
}

// Without hard links, one sentence of 16 bytes named by every index would
// take a block or cluster per name: the package is refused before its copies
// fill the disk, and nothing of it stays, also where the file system reports
// one 512-byte block for each file (FAT through FUSE). A smaller one loads
// within the bound as the file system counts it.
TEST_F(PoolPreloadTest, CopiesArePaidForInTheBlocksTheyTake) {
  for (const bool oneBlockReported : {false, true}) {
    for (const int names : {32767, 200}) {
      for (const std::string& name : CacheNames()) fs::remove(Cached(name));
      std::vector<int16_t> indexes(names);
      for (int i = 0; i < names; ++i) indexes[i] = static_cast<int16_t>(i);
      const std::string package = PackageBuilder().Entry(std::string(16, 's'), indexes).Bytes();
      server_.Put("/u1/p.vdas", package);
      pemu::DiagCapture log;
      int result;
      {
        LimitedFileSystem fat(&LimitedFileSystem::NoLink, oneBlockReported);
        result = pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, names, failIndex_);
      }
      const std::string label = std::to_string(names) + (oneBlockReported ? " one block" : "");
      EXPECT_LE(SentenceFilesDiskBytes(scratch_.CacheFolder()),
                SentencePackage::WriteBound(static_cast<int64_t>(package.size())))
          << label;
      if (names == 200) {
        ASSERT_EQ(result, 0) << label << log.error();
        EXPECT_EQ(CacheNames().size(), 201u) << label;
        continue;
      }
      EXPECT_EQ(result, -1) << label;
      EXPECT_EQ(failIndex_, 0) << label;
      EXPECT_THAT(CacheNames(), IsEmpty()) << label;
      EXPECT_THAT(log.error(), HasSubstr("bytes on disk")) << label;
    }
  }
}

// NFS reports its transfer size (1 MiB) as the allocation unit, which its
// files do not take: where links work, a lesson of many small sentences
// loads, each entry's one file counted as the file system reports it.
TEST_F(PoolPreloadTest, WhereLinksWorkAUnitFarLargerThanTheFilesIsNoBound) {
  PackageBuilder package;
  for (int e = 0; e < 100; ++e) {
    package.Entry(std::string(4096, static_cast<char>('a' + e % 26)), {static_cast<int16_t>(2 * e), static_cast<int16_t>(2 * e + 1)});
  }
  server_.Put("/p.vdas", package.Bytes());
  const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting({
      .fstatvfs = [](int fd, struct statvfs* volume) {
        const int result = ::fstatvfs(fd, volume);
        volume->f_frsize = volume->f_bsize = 1 << 20;
        return result;
      },
  });
  pemu::DiagCapture log;
  const int result = pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 200, failIndex_);
  pemu::SetFileSystemCallsForTesting(old);
  EXPECT_EQ(result, 0) << log.error();
  EXPECT_EQ(CacheNames().size(), 201u);
}

// A cut that fails half way takes back every file it wrote, and the log
// names what failed, not the bound.
TEST_F(PoolPreloadTest, AFailedCutTakesBackItsFilesAndNamesTheCause) {
  PackageBuilder package;
  for (int i = 0; i < 8; ++i) package.Entry("sentence " + std::to_string(i), {static_cast<int16_t>(i)});
  server_.Put("/p.vdas", package.Bytes());
  fs::create_directory(Cached("-p__5.vda"));  // where sentence 5 must go
  pemu::DiagCapture log;
  EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 8, failIndex_), -1);
  EXPECT_EQ(failIndex_, 0);
  EXPECT_THAT(CacheNames(), ElementsAre("-p__5.vda"));  // the package went too
  EXPECT_THAT(log.error(), HasSubstr("Is a directory"));
  EXPECT_THAT(log.error(), testing::Not(HasSubstr("bytes on disk")));
}

// DEL_CACHED_DATA of another channel, run half way through a cut: the
// preload fails, for the files deleted before it could end are gone, and
// the names after the deletion share one fresh copy instead of one each.
std::atomic<int> g_links{0};
std::atomic<nlink_t> g_lastNameLinks{0};  // the names of the last index's file, once linked

int LinkThatFindsTheCacheEmptiedHalfWay(const char* existing, const char* name) {
  if (++g_links == 1000) {
    CFileManager files;
    files.DeleteCacheFiles(files.GetCacheFolder(), {L"vdas", L"vda", L"mp3"});
  }
  const int result = ::link(existing, name);
  struct stat info {};
  if (result == 0 && stat(existing, &info) == 0) g_lastNameLinks = info.st_nlink;
  return result;
}

TEST_F(PoolPreloadTest, FilesDeletedDuringTheCutFailThePreload) {
  constexpr int kIndexes = 5000;
  std::vector<int16_t> every(kIndexes);
  for (int i = 0; i < kIndexes; ++i) every[i] = static_cast<int16_t>(i);
  server_.Put("/u1/p.vdas", PackageBuilder().Entry(std::string(16, 's'), every).Bytes());
  g_links = 0;
  const pemu::FileSystemCalls old =
      pemu::SetFileSystemCallsForTesting({.link = &LinkThatFindsTheCacheEmptiedHalfWay});
  pemu::DiagCapture log;
  const int result = pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, kIndexes, failIndex_);
  pemu::SetFileSystemCallsForTesting(old);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(failIndex_, 0);
  EXPECT_FALSE(pool_->IsPreloaded());
  EXPECT_THAT(log.error(), HasSubstr("-u1-p__0.vda"));
  EXPECT_GT(g_lastNameLinks.load(), 3000u);
  EXPECT_THAT(CacheNames(), IsEmpty());  // the names it made after the deletion are taken back
}

// The channels' pools share the cache folder's names: a preload that fails
// takes back what it wrote, except the names another pool's lesson holds,
// even where it wrote them again itself.
int g_failingModes = 0;

int ModeFailingForSentenceFive(int fd, mode_t mode) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0 && std::string(path, static_cast<size_t>(n)).find("-p__5.vda") != std::string::npos) {
    ++g_failingModes;
    return errno = EIO, -1;
  }
  return ::fchmod(fd, mode);
}

TEST_F(PoolPreloadTest, AFailedPreloadTakesBackOnlyWhatNoOtherPoolHolds) {
  PackageBuilder p;
  for (int i = 0; i < 8; ++i) p.Entry("sentence " + std::to_string(i), {static_cast<int16_t>(i)});
  server_.Put("/p.vdas", p.Bytes());
  server_.Put("/q.vdas", PackageBuilder().Entry("q zero", {0}).Entry("q one", {1}).Bytes());
  server_.Put("/s0.vda", "single");
  std::vector<std::string> otherNames;
  for (int i = 0; i < 8; ++i) otherNames.push_back("-p__" + std::to_string(i) + ".vda");
  otherNames.push_back("-p_.vdas");
  otherNames.push_back("-s0.vda");
  std::sort(otherNames.begin(), otherNames.end());
  for (const bool otherHolds : {true, false}) {
    CZwvPool other;
    ASSERT_EQ(other.PreLoadPackedSentences({server_.Url("/p.vdas")}, 8, failIndex_), 0);
    CZwvPool single;  // a single-file lesson of a third channel
    ASSERT_EQ(single.PreLoadSentences({server_.Url("/s0.vda")}, failIndex_), 0);
    if (!otherHolds) {
      ASSERT_TRUE(other.ReleaseSentences());
      ASSERT_TRUE(single.ReleaseSentences());
    }
    g_failingModes = 0;
    const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting({.fchmod = &ModeFailingForSentenceFive});
    pemu::DiagCapture log;
    // q is cut whole, s0 downloaded again, then the cut of p fails at sentence 5.
    const int packed = pool_->PreLoadPackedSentences({server_.Url("/q.vdas"), server_.Url("/p.vdas")}, 8, failIndex_);
    const int singles =
        pool_->PreLoadSentences({server_.Url("/s0.vda"), server_.Url("/missing.vda")}, failIndex_);
    pemu::SetFileSystemCallsForTesting(old);
    EXPECT_EQ(packed, -1);
    EXPECT_EQ(singles, -1);
    EXPECT_EQ(g_failingModes, 1);
    EXPECT_THAT(log.error(), HasSubstr("Input/output error"));
    if (otherHolds) {
      EXPECT_EQ(CacheNames(), otherNames);
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ScratchFolder::ReadText(Cached("-p__" + std::to_string(i) + ".vda")),
                  "sentence " + std::to_string(i));
      }
    } else {
      // Written by the other pool alone, never by the failed preload.
      EXPECT_THAT(CacheNames(), ElementsAre("-p__5.vda", "-p__6.vda", "-p__7.vda"));
    }
  }
}

TEST_F(PoolPreloadTest, MalformedPackagesGiveMinusTwo) {
  const std::pair<const char*, std::string> packages[] = {
      {"version 2", PackageBuilder().Version(2).Entry("a", {0}).Bytes()},
      {"count 1001", PackageBuilder().FileCount(1001).Entry("a", {0}).Bytes()},
      {"entry past the end", PackageBuilder().Entry("abc", {0}, 1000).Bytes()},
      {"index equal to the total", PackageBuilder().Entry("a", {2}).Bytes()},
  };
  for (const auto& [name, bytes] : packages) {
    server_.Put("/p.vdas", bytes);
    EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 2, failIndex_), -2) << name;
    EXPECT_FALSE(pool_->IsPreloaded()) << name;
  }
}

// The whole package is read before any sentence file is written.
TEST_F(PoolPreloadTest, EveryCutOfAPackageGivesMinusTwoAndNoSentenceFile) {
  const std::string whole =
      PackageBuilder().Entry("first sentence", {0}).Entry("second sentence", {1}).Bytes();
  for (size_t size = 0; size < whole.size(); ++size) {
    server_.Put("/p.vdas", whole.substr(0, size));
    EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 2, failIndex_), -2) << size;
    EXPECT_FALSE(fs::exists(Cached("-p__0.vda"))) << size;
    EXPECT_FALSE(fs::exists(Cached("-p__1.vda"))) << size;
  }
}

TEST_F(PoolPreloadTest, AFailedTransferNeverUsesAnOlderPackage) {
  const std::string package = PackageBuilder().Entry("sentence", {0}).Bytes();
  server_.Put("/p.vdas", package);
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 1, failIndex_), 0);
  fs::remove(Cached("-p__0.vda"));

  server_.PutCut("/p.vdas", package);  // the whole package lies in the cache from before
  server_.Put("/q.vdas", PackageBuilder().FileCount(0).Bytes());
  EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/q.vdas"), server_.Url("/p.vdas")}, 1,
                                          failIndex_),
            -1);
  EXPECT_EQ(failIndex_, 1);
  EXPECT_FALSE(fs::exists(Cached("-p__0.vda")));
  EXPECT_FALSE(pool_->IsPreloaded());

  server_.Fail("/p.vdas", 500);
  failIndex_ = 0;
  EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, 1, failIndex_), -1);
  EXPECT_EQ(failIndex_, 0);
  EXPECT_FALSE(fs::exists(Cached("-p__0.vda")));
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(PoolPreloadTest, ATotalOutsideTheSentenceIndexesIsRefused) {
  for (int total : {-1, 32768}) {
    EXPECT_EQ(pool_->PreLoadPackedSentences({server_.Url("/p.vdas")}, total, failIndex_), -1);
  }
  EXPECT_EQ(server_.AllRequests(), 0);
  EXPECT_EQ(pool_->PreLoadPackedSentences({}, 0, failIndex_), 0);
  EXPECT_TRUE(pool_->IsPreloaded());
}

TEST_F(PoolPreloadTest, APackagePreloadIsNeverTakenForARepeatedList) {
  server_.Put("/u1/s0.vda", "zero");
  server_.Put("/u1/p.vdas", PackageBuilder().Entry("packed", {0}).Bytes());
  const std::vector<std::wstring> list = {server_.Url("/u1/s0.vda")};
  ASSERT_EQ(pool_->PreLoadSentences(list, failIndex_), 0);
  ASSERT_EQ(pool_->PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, 1, failIndex_), 0);
  ASSERT_EQ(pool_->PreLoadSentences(list, failIndex_), 0);
  EXPECT_EQ(server_.Requests("/u1/s0.vda"), 2);
  EXPECT_THAT(pool_->LocalPaths(), ElementsAre(Cached("-u1-s0.vda")));
}

TEST_F(PoolPreloadTest, WithoutACacheFolderNothingIsFetched) {
  scratch_.env().Unset("HOME");
  scratch_.env().Unset("XDG_CACHE_HOME");
  server_.Put("/u1/s0.vda", "zero");
  server_.Put("/u1/p.vdas", PackageBuilder().Entry("packed", {0}).Bytes());
  pemu::DiagCapture quiet;
  CZwvPool pool;  // tells in a box that it has no cache folder
  EXPECT_EQ(pool.PreLoadSentences({server_.Url("/u1/s0.vda")}, failIndex_), -1);
  EXPECT_EQ(pool.PreLoadPackedSentences({server_.Url("/u1/p.vdas")}, 1, failIndex_), -1);
  EXPECT_EQ(server_.AllRequests(), 0);
}

}  // namespace
