#include "platform/files/AtomicFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ChildWrite.h"
#include "tests/support/LimitedFileSystem.h"
#include "tests/support/ScratchFolder.h"

namespace {

using testing::HasSubstr;

const std::string kOld = "old content, which must survive every failure\n";

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override { ScratchFolder::WriteText(target_, kOld); }

  // The folder holds the target with its old content and nothing else.
  void ExpectOldFileAlone() {
    EXPECT_EQ(ScratchFolder::ReadText(target_), kOld);
    EXPECT_EQ(ScratchFolder::Names(scratch_.path()), std::vector<std::string>{"userpref.json"});
  }

  ScratchFolder scratch_;
  std::string target_ = scratch_.Path("userpref.json");
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeAndPrivate) {
  std::string error;
  ASSERT_TRUE(pemu::WriteFileAtomically(target_, "{\"PreScaleNormalize\":1.0}", &error)) << error;
  EXPECT_EQ(ScratchFolder::ReadText(target_), "{\"PreScaleNormalize\":1.0}");
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), std::vector<std::string>{"userpref.json"});
  struct stat info {};
  ASSERT_EQ(stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, CreatesANewFileWithTheGivenMode) {
  const std::string path = scratch_.Path("take.wav");
  ASSERT_TRUE(pemu::WriteFileAtomically(path, std::string(100000, 'x'), nullptr, 0644));
  EXPECT_EQ(ScratchFolder::ReadText(path), std::string(100000, 'x'));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, StreamingWritesAppearOnlyAtCommit) {
  pemu::AtomicFile file;
  ASSERT_TRUE(file.Open(target_)) << file.error();
  ASSERT_TRUE(file.Write("new "));
  ASSERT_TRUE(file.Write("content"));
  EXPECT_EQ(ScratchFolder::ReadText(target_), kOld);
  ASSERT_TRUE(file.Commit()) << file.error();
  EXPECT_EQ(ScratchFolder::ReadText(target_), "new content");
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), std::vector<std::string>{"userpref.json"});
}

// Every way of not committing leaves the old file whole and nothing beside it.
struct Abandon {
  const char* name;
  std::function<void(pemu::AtomicFile&)> finish;
  friend void PrintTo(const Abandon& a, std::ostream* os) { *os << a.name; }
};

class AbandonTest : public AtomicFileTest, public testing::WithParamInterface<Abandon> {};

TEST_P(AbandonTest, LeavesTheOldFile) {
  {
    pemu::AtomicFile file;
    ASSERT_TRUE(file.Open(target_));
    ASSERT_TRUE(file.Write("half of the new"));
    GetParam().finish(file);
  }
  ExpectOldFileAlone();
}

const Abandon kAbandons[] = {
    {"Discard", [](pemu::AtomicFile& file) { file.Discard(); }},
    {"Destroyed", [](pemu::AtomicFile&) {}},
};

INSTANTIATE_TEST_SUITE_P(Files, AbandonTest, testing::ValuesIn(kAbandons),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicFileTest, MissingFolderFailsWithAClearError) {
  std::string error;
  EXPECT_FALSE(pemu::WriteFileAtomically(scratch_.Path("no/such/file"), "x", &error));
  EXPECT_THAT(error, HasSubstr(scratch_.Path("no/such/file")));
  ExpectOldFileAlone();
}

TEST_F(AtomicFileTest, TargetThatIsAFolderIsRefusedAndKept) {
  const std::string folder = scratch_.Path("cache");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string error;
  EXPECT_FALSE(pemu::WriteFileAtomically(folder, "x", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()),
            (std::vector<std::string>{"cache", "userpref.json"}));
  EXPECT_FALSE(pemu::WriteFileAtomically(scratch_.path(), "x", &error));
}

// A disk that fills up half way (the file size limit of a child process
// stands in for it): the write fails, the old file stays whole and no
// temporary file is left.
class FullDiskTest : public AtomicFileTest, public testing::WithParamInterface<bool> {};

TEST_P(FullDiskTest, LeavesTheOldFileWhole) {
  const bool streaming = GetParam();
  const std::string big(1 << 20, 'n');
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool written;
    std::string error;
    if (streaming) {
      pemu::AtomicFile file;
      written = file.Open(target_);
      for (int i = 0; written && i < 16; ++i) written = file.Write(big.data(), big.size() / 16);
      written = file.Commit() && written;
      error = file.error();
    } else {
      written = pemu::WriteFileAtomically(target_, big, &error);
    }
    _exit(!written && error.find("userpref.json") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with a clear error";
  ExpectOldFileAlone();
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskTest, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Streaming" : "Whole");
});

// A writer's temporary is spared while it lives, whichever process it is:
// two processes may share the cache folder.
TEST_F(AtomicFileTest, StaleTemporariesAreRemovedAndLiveOnesKept) {
  const std::string stale = KilledWrite(target_);
  ASSERT_FALSE(stale.empty());
  ASSERT_EQ(mkdir(scratch_.Path("sfx").c_str(), 0700), 0);
  const std::string otherStale = KilledWrite(scratch_.Path("sfx/ding.mp3"));
  ChildWrite otherProcess = BeginWriteInAChild(scratch_.Path("s_1.vda"));
  ASSERT_FALSE(otherProcess.temporary.empty());
  // Files of the learner and of other programs, whatever they look like.
  const std::vector<std::string> others = {".userpref.json.part", "notes.part", ".notes.2024.tmp",
                                           "KivoAutoRecord1.mp3.backup", ".a.b.Ab12Cd.partx",
                                           ".essay.draft1.part", ".thesis.backup.part",
                                           ".a.b.Ab12Cd.part", ".a.pemu10-Ab1.part"};
  for (const std::string& name : others) ScratchFolder::WriteText(scratch_.Path(name), "not ours");
  pemu::AtomicFile writing;
  ASSERT_TRUE(writing.Open(target_));
  ASSERT_TRUE(writing.Write("new"));

  EXPECT_EQ(pemu::RemoveStaleTemporariesIn(scratch_.path()), 2);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(otherStale));
  EXPECT_TRUE(std::filesystem::exists(writing.temporaryPath()));
  EXPECT_TRUE(std::filesystem::exists(otherProcess.temporary));
  ASSERT_TRUE(writing.Commit()) << writing.error();
  EXPECT_EQ(ScratchFolder::ReadText(target_), "new");
  otherProcess.Kill();  // its lock dies with it
  EXPECT_EQ(pemu::RemoveStaleTemporariesIn(scratch_.path()), 1);
  std::vector<std::string> left = others;
  left.insert(left.end(), {"sfx", "userpref.json"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), left);
  EXPECT_TRUE(ScratchFolder::Names(scratch_.Path("sfx")).empty());
}

// A child process that holds a lock of the given kind on path until killed.
struct LockingChild {
  pid_t pid = -1;
  ~LockingChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

enum class LockKind { kFlock, kLockf, kFcntlRange };

bool StartLockingChild(const std::string& path, LockKind kind, LockingChild& child) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  child.pid = fork();
  if (child.pid == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 2;
    range.l_len = 3;  // a part of the file is enough
    const bool locked = fd >= 0 && (kind == LockKind::kFlock   ? flock(fd, LOCK_EX) == 0
                                    : kind == LockKind::kLockf ? lockf(fd, F_LOCK, 0) == 0
                                                               : fcntl(fd, F_SETLK, &range) == 0);
    (void)!write(ready[1], locked ? "1" : "0", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = '0';
  const bool read1 = read(ready[0], &answer, 1) == 1;
  close(ready[0]);
  return read1 && answer == '1';
}

// Another process may write a file of the temporary's form under any kind of
// lock: the sweep keeps it while the lock lives.
TEST_F(AtomicFileTest, TheSweepKeepsAFileUnderAnyLock) {
  for (const LockKind kind : {LockKind::kFlock, LockKind::kLockf, LockKind::kFcntlRange}) {
    const std::string temporary = KilledWrite(target_);
    ASSERT_FALSE(temporary.empty());
    {
      LockingChild child;
      ASSERT_TRUE(StartLockingChild(temporary, kind, child)) << static_cast<int>(kind);
      EXPECT_EQ(pemu::RemoveStaleTemporariesIn(scratch_.path()), 0) << static_cast<int>(kind);
      EXPECT_TRUE(std::filesystem::exists(temporary)) << static_cast<int>(kind);
    }
    EXPECT_EQ(pemu::RemoveStaleTemporariesIn(scratch_.path()), 1) << static_cast<int>(kind);
    ExpectOldFileAlone();
  }
}

// No file of the program is ever given the temporary's form, which the sweep
// would take for a killed write.
TEST_F(AtomicFileTest, ATargetNamedAsATemporaryIsRefused) {
  const std::string sentence = scratch_.Path("s_0.vda");
  ScratchFolder::WriteText(sentence, "tutor");
  for (const std::string name : {".take.wav.pemu10-Ab12Cd.part", ".x.pemu10-000000.part"}) {
    std::string error;
    EXPECT_FALSE(pemu::WriteFileAtomically(scratch_.Path(name), "x", &error)) << name;
    EXPECT_THAT(error, HasSubstr(name));
    EXPECT_FALSE(pemu::LinkAtomically(sentence, scratch_.Path(name), &error)) << name;
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path(name))) << name;
  }
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()), (std::vector<std::string>{"s_0.vda", "userpref.json"}));
}

// What a written file takes on disk: never less than its length rounded up
// to the allocation unit, whatever blocks the file system reports (FAT
// through FUSE reports one 512-byte block for a file in a 32 KiB cluster).
TEST_F(AtomicFileTest, ACommittedFileCountsAtLeastItsAllocationUnits) {
  static blkcnt_t reportedBlocks;
  static blksize_t reportedBlockSize;
  static unsigned long fragmentSize, volumeBlockSize;
  const struct {
    const char* name;
    blkcnt_t blocks;
    blksize_t blockSize;
    unsigned long fragment, volumeBlock;
    size_t length;
    int64_t counted;
  } cases[] = {
      {"honest 4 KiB blocks", 8, 4096, 4096, 4096, 16, 4096},
      {"one block reported, 32 KiB clusters", 1, 4096, 32768, 32768, 16, 32768},
      {"cluster only in f_bsize", 1, 4096, 0, 16384, 16, 16384},
      {"st_blksize larger than the fragment", 1, 65536, 4096, 4096, 16, 65536},
      {"a file of several clusters", 1, 512, 4096, 4096, 10000, 12288},
      {"more blocks than the length needs", 64, 4096, 4096, 4096, 16, 32768},
      {"an empty file", 0, 4096, 4096, 4096, 0, 0},
      {"NFS: its transfer size as the unit", 8, 1 << 20, 1 << 20, 1 << 20, 100, 1 << 20},
  };
  for (const auto& c : cases) {
    reportedBlocks = c.blocks;
    reportedBlockSize = c.blockSize;
    fragmentSize = c.fragment;
    volumeBlockSize = c.volumeBlock;
    const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting({
        .fstat = [](int fd, struct stat* info) {
          const int result = ::fstat(fd, info);
          info->st_blocks = reportedBlocks;
          info->st_blksize = reportedBlockSize;
          return result;
        },
        .fstatvfs = [](int fd, struct statvfs* volume) {
          const int result = ::fstatvfs(fd, volume);
          volume->f_frsize = fragmentSize;
          volume->f_bsize = volumeBlockSize;
          return result;
        },
    });
    pemu::AtomicFile file;
    int64_t disk = -1, blocks = -1;
    const bool written =
        file.Open(target_) && file.Write(std::string(c.length, 's')) && file.Commit(&disk, &blocks);
    pemu::SetFileSystemCallsForTesting(old);
    ASSERT_TRUE(written) << c.name << ": " << file.error();
    EXPECT_EQ(disk, c.counted) << c.name;
    EXPECT_EQ(blocks, c.blocks * 512) << c.name;
  }
}

// Where the file system gives no lock, a sweep cannot tell a live writer's
// temporary from a killed one's, and keeps both.
TEST_F(AtomicFileTest, WithoutLocksTheSweepKeepsEveryTemporary) {
  const std::string stale = KilledWrite(target_);
  ASSERT_FALSE(stale.empty());
  LimitedFileSystem noLocks;
  pemu::AtomicFile writing;
  ASSERT_TRUE(writing.Open(target_)) << writing.error();
  EXPECT_EQ(pemu::RemoveStaleTemporariesIn(scratch_.path()), 0);
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(writing.temporaryPath()));
}

// A file system that keeps no mode, gives no lock or fails either call
// otherwise: the first two write as usual, the others fail with the reason;
// no case leaves a temporary file.
TEST_F(AtomicFileTest, WritesWhereTheFileSystemKeepsNoModeAndNoLock) {
  static int chmodError, lockError;
  const struct {
    const char* name;
    int chmodError;  // 0: the call works
    int lockError;
    bool written;
    const char* reason;
  } cases[] = {
      {"no modes (FAT)", ENOSYS, 0, true, ""},
      {"modes refused", EPERM, 0, true, ""},
      {"modes not supported", EOPNOTSUPP, 0, true, ""},
      {"no lock manager", 0, ENOLCK, true, ""},
      {"both", ENOSYS, ENOLCK, true, ""},
      {"mode fails otherwise", EIO, 0, false, "Input/output error"},
      {"lock fails otherwise", 0, EIO, false, "Input/output error"},
  };
  for (const auto& c : cases) {
    ScratchFolder::WriteText(target_, kOld);
    chmodError = c.chmodError;
    lockError = c.lockError;
    const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting({
        .fchmod = [](int fd, mode_t mode) { return chmodError ? (errno = chmodError, -1) : ::fchmod(fd, mode); },
        .flock = [](int fd, int how) { return lockError ? (errno = lockError, -1) : ::flock(fd, how); },
    });
    std::string error;
    const bool written = pemu::WriteFileAtomically(target_, c.name, &error);
    pemu::AtomicFile streaming;
    const bool opened = streaming.Open(scratch_.Path("take.wav"));
    pemu::SetFileSystemCallsForTesting(old);
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(opened, c.written) << c.name;
    EXPECT_EQ(ScratchFolder::ReadText(target_), c.written ? std::string(c.name) : kOld) << c.name;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
    streaming.Discard();
    EXPECT_EQ(ScratchFolder::Names(scratch_.path()), std::vector<std::string>{"userpref.json"}) << c.name;
  }
}

TEST_F(AtomicFileTest, LinksReplaceTheTargetInOneStep) {
  const std::string sentence = scratch_.Path("s_0.vda");
  const std::string second = scratch_.Path("s_1.vda");
  ScratchFolder::WriteText(sentence, "tutor");
  ScratchFolder::WriteText(second, "older tutor");
  std::string error;
  // A new name, a name of another file, and a name that already is one of it.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(pemu::LinkAtomically(sentence, target_, &error)) << error;
    ASSERT_TRUE(pemu::LinkAtomically(sentence, second, &error)) << error;
  }
  EXPECT_TRUE(pemu::LinkAtomically(sentence, sentence, &error));
  struct stat a {}, b {}, c {};
  ASSERT_EQ(stat(sentence.c_str(), &a), 0);
  ASSERT_EQ(stat(second.c_str(), &b), 0);
  ASSERT_EQ(stat(target_.c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()),
            (std::vector<std::string>{"s_0.vda", "s_1.vda", "userpref.json"}));

  EXPECT_FALSE(pemu::LinkAtomically(scratch_.Path("missing.vda"), second, &error));
  EXPECT_THAT(error, HasSubstr(second));
  EXPECT_EQ(ScratchFolder::ReadText(second), "tutor");
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()).size(), 3u);

  // A file system without links: the target stays as it was.
  ScratchFolder::WriteText(second, "own copy");
  {
    LimitedFileSystem fat;
    EXPECT_FALSE(pemu::LinkAtomically(sentence, second, &error));
  }
  EXPECT_THAT(error, HasSubstr(second));
  EXPECT_EQ(ScratchFolder::ReadText(second), "own copy");
  EXPECT_EQ(ScratchFolder::Names(scratch_.path()).size(), 3u);
}

}  // namespace
