// The cache folder and the deletion of cached files by name ending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/lesson/FileManager.h"
#include "platform/base/Text.h"
#include "tests/lesson/LessonScratch.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Endings are written without a dot. Both "vdas" and "vda" are listed because "u1-pack_.vdas" does
// not end in "vda".
const std::vector<std::wstring> kCachedData = {L"vdas", L"vda", L"mp3"};

class FileManagerTest : public testing::Test {
 protected:
  // Files under the cache folder, relative and sorted, links included.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.CacheFolder())) {
      // is_directory() follows a link, so a link to a folder would be dropped from the list
      // without the second test. The iterator itself does not enter such links.
      if (!entry.is_directory() || entry.is_symlink()) {
        names.push_back(fs::relative(entry.path(), scratch_.CacheFolder()).string());
      }
    }
    // The order of a directory walk is unspecified, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  void Touch(const std::string& relative) {
    fs::create_directories(fs::path(scratch_.CacheFolder() + relative).parent_path());
    ScratchFolder::WriteText(scratch_.CacheFolder() + relative, "x");
  }

  LessonScratch scratch_;
};

TEST_F(FileManagerTest, CreatesTheCacheFolderSilently) {
  const CFileManager files;
  EXPECT_EQ(pemu::WideToUtf8(files.GetCacheFolder()), scratch_.CacheFolder());
  EXPECT_TRUE(fs::is_directory(scratch_.CacheFolder()));
  const CFileManager again;  // the folder exists now
  EXPECT_THAT(scratch_.boxes().texts(), IsEmpty());
}

TEST_F(FileManagerTest, NoHomeLeavesThePathEmptyAfterABox) {
  // Both variables must go before the object is made, because the constructor works out the path.
  scratch_.env().Unset("HOME");
  scratch_.env().Unset("XDG_CACHE_HOME");
  const CFileManager files;
  EXPECT_THAT(files.GetCacheFolder(), IsEmpty());
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("CFileManager::CFileManager(): Error! SHGetFolderPath() failed."));
}

TEST_F(FileManagerTest, AFolderThatCannotBeCreatedIsNamedInABox) {
  // A plain file in the place of a parent folder makes the creation fail.
  ScratchFolder::WriteText(scratch_.Path("cache"), "a file where the folder belongs");
  const CFileManager files;
  EXPECT_THAT(scratch_.boxes().texts(),
              ElementsAre("CFileManager::CFileManager(): Error! Cannot create cache folder =<" +
                          scratch_.CacheFolder() + ">"));
}

TEST_F(FileManagerTest, DeletesCachedDataAndKeepsTakesLogAndPreferences) {
  CFileManager files;
  // "mp" and "vd" are shorter than the endings they resemble, and "notes.mp3.txt" has one only in
  // the middle, so all three stay. "ok.mp3" lies two folders down and must go.
  for (const char* name :
       {"u1-s3.vda", "u1-pack_.vdas", "u1-pack__0.vda", "KivoAutoRecord0.wav", "Kivo10Log.txt",
        "userpref.json", "sfx/level1/ok.mp3", "mp", "vd", "notes.mp3.txt"}) {
    Touch(name);
  }
  EXPECT_TRUE(files.DeleteCacheFiles(files.GetCacheFolder(), kCachedData));
  EXPECT_THAT(Remaining(), ElementsAre("Kivo10Log.txt", "KivoAutoRecord0.wav", "mp",
                                       "notes.mp3.txt", "userpref.json", "vd"));
  EXPECT_TRUE(fs::is_directory(scratch_.CacheFolder() + "sfx/level1"));  // folders stay
}

TEST_F(FileManagerTest, AFolderWithoutItsSlashIsWalkedAlike) {
  CFileManager files;
  Touch("a/x.vda");
  std::wstring folder = files.GetCacheFolder();
  // Drops the trailing slash. The walk must still reach the file in the subfolder.
  folder.pop_back();
  EXPECT_TRUE(files.DeleteCacheFiles(folder, kCachedData));
  EXPECT_THAT(Remaining(), IsEmpty());
}

// An empty list means no filter, not nothing to delete, so a caller that passes one loses every
// file in the folder.
TEST_F(FileManagerTest, AnEmptyListDeletesEveryFile) {
  CFileManager files;
  Touch("a.wav");
  Touch("b/c.txt");
  EXPECT_TRUE(files.DeleteCacheFiles(files.GetCacheFolder(), {}));
  EXPECT_THAT(Remaining(), IsEmpty());
}

TEST_F(FileManagerTest, LinksOutOfTheCacheAreNotFollowed) {
  CFileManager files;
  const std::string outside = scratch_.Path("outside/");
  fs::create_directories(outside);
  ScratchFolder::WriteText(outside + "song.mp3", "keep");
  ScratchFolder::WriteText(outside + "lesson.vda", "keep");
  // One link leads to a folder and one to a file. The file link's own name ends in "mp3", so the
  // link goes while its target stays. The folder link is neither entered nor removed.
  fs::create_directory_symlink(outside, scratch_.CacheFolder() + "linked-folder");
  fs::create_symlink(outside + "song.mp3", scratch_.CacheFolder() + "linked.mp3");

  EXPECT_TRUE(files.DeleteCacheFiles(files.GetCacheFolder(), kCachedData));
  EXPECT_EQ(ScratchFolder::ReadText(outside + "song.mp3"), "keep");
  EXPECT_EQ(ScratchFolder::ReadText(outside + "lesson.vda"), "keep");
  // symlink_status() looks at the link itself, so even a dangling link would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.CacheFolder() + "linked.mp3")));
  EXPECT_TRUE(fs::is_symlink(scratch_.CacheFolder() + "linked-folder"));
}

TEST_F(FileManagerTest, AnEmptyPathFailsAndDeletesNothing) {
  CFileManager files;
  Touch("x.vda");
  const std::string here = fs::current_path();
  // With the cache as current folder, a path read as "here" would delete x.vda and show the
  // mistake.
  fs::current_path(scratch_.CacheFolder());  // an empty path must not mean this folder either
  const bool deleted = files.DeleteCacheFiles(L"", kCachedData);
  // The current folder belongs to the whole process, so it is put back before any check, and the
  // result is kept in `deleted` until then.
  fs::current_path(here);
  EXPECT_FALSE(deleted);
  EXPECT_THAT(Remaining(), ElementsAre("x.vda"));
}

}  // namespace
