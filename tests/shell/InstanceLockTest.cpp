// The single-instance lock within one process (the lock is per open file, so
// a second object here meets it as a second program would; the Qt tests run
// real second programs).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/shell/core/InstanceLock.h"
#include "tests/support/ScratchFolder.h"

namespace {

TEST(InstanceLockTest, OneHolderAtATime) {
  ScratchFolder scratch;
  const std::string folder = scratch.Path("run/Pemu10/");
  InstanceLock first, second;
  EXPECT_EQ(first.Acquire(folder), InstanceLock::Result::kAcquired);
  EXPECT_EQ(second.Acquire(folder), InstanceLock::Result::kHeldElsewhere);
  EXPECT_FALSE(second.held());
  first.Release();
  EXPECT_EQ(second.Acquire(folder), InstanceLock::Result::kAcquired);

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(InstanceLockTest, NoFolderNoLock) {
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire(""), InstanceLock::Result::kFailed);
  ScratchFolder scratch;
  ScratchFolder::WriteText(scratch.Path("file"), "x");
  EXPECT_EQ(lock.Acquire(scratch.Path("file/")), InstanceLock::Result::kFailed);
}

}  // namespace
