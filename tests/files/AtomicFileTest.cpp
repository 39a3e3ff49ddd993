#include "AtomicFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScratchFolder.h"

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

}  // namespace
