#include "platform/folders/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

namespace {

const char* const kXdgVariables[] = {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

// One environment and the folder a function must answer for it. "$T/" in a
// value or the expected path stands for the test's scratch folder.
struct FolderCase {
  const char* name;
  std::function<std::string()> folder;
  std::optional<std::string> home, cache, data, runtime;
  std::string expected;
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

std::string Expand(const std::string& text, const std::string& scratch) {
  return text.rfind("$T/", 0) == 0 ? scratch + text.substr(3) : text;
}

class FolderRulesTest : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderRulesTest, AnswersTheXdgFolder) {
  const FolderCase& c = GetParam();
  ScratchFolder scratch;
  ScopedEnv env;
  const std::optional<std::string>* values[] = {&c.home, &c.cache, &c.data, &c.runtime};
  for (int i = 0; i < 4; ++i) {
    const auto& value = *values[i];
    env.Set(kXdgVariables[i],
            value ? std::optional<std::string>(Expand(*value, scratch.path())) : std::nullopt);
  }
  EXPECT_EQ(c.folder(), Expand(c.expected, scratch.path()));
  // Answering never creates anything.
  EXPECT_TRUE(ScratchFolder::Names(scratch.path()).empty());
}

const FolderCase kFolderCases[] = {
    {"CacheFromXdg", pemu::CacheFolder, "$T/home", "$T/cache", {}, {}, "$T/cache/Pemu10/"},
    {"CacheXdgWithSlash", pemu::CacheFolder, "$T/home", "$T/cache/", {}, {}, "$T/cache/Pemu10/"},
    {"CacheFromHome", pemu::CacheFolder, "$T/home", {}, {}, {}, "$T/home/.cache/Pemu10/"},
    {"CacheRelativeXdgIgnored", pemu::CacheFolder, "$T/home", "cache", {}, {},
     "$T/home/.cache/Pemu10/"},
    {"CacheEmptyXdgIgnored", pemu::CacheFolder, "$T/home", "", {}, {}, "$T/home/.cache/Pemu10/"},
    {"CacheNoHome", pemu::CacheFolder, {}, {}, {}, {}, ""},
    {"CacheRelativeHome", pemu::CacheFolder, "home", {}, {}, {}, ""},
    {"CacheRelativeXdgNoHome", pemu::CacheFolder, {}, "cache", {}, {}, ""},
    {"CacheXdgWithoutHome", pemu::CacheFolder, {}, "$T/cache", {}, {}, "$T/cache/Pemu10/"},
    {"RoamingFromXdg", pemu::RoamingDataFolder, "$T/home", {}, "$T/data", {}, "$T/data/"},
    {"RoamingFromHome", pemu::RoamingDataFolder, "$T/home", {}, {}, {}, "$T/home/.local/share/"},
    {"RoamingRelativeXdgIgnored", pemu::RoamingDataFolder, "$T/home", {}, "data", {},
     "$T/home/.local/share/"},
    {"RoamingNoHome", pemu::RoamingDataFolder, {}, {}, {}, {}, ""},
    {"RuntimeFromXdg", pemu::RuntimeFolder, "$T/home", {}, {}, "$T/run", "$T/run/Pemu10/"},
    {"RuntimeInCache", pemu::RuntimeFolder, "$T/home", "$T/cache", {}, {}, "$T/cache/Pemu10/run/"},
    {"RuntimeRelativeXdgIgnored", pemu::RuntimeFolder, "$T/home", {}, {}, "run",
     "$T/home/.cache/Pemu10/run/"},
    {"RuntimeNoHome", pemu::RuntimeFolder, {}, {}, {}, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Folders, FolderRulesTest, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(CreateFoldersTest, CreatesMissingLevelsPrivateAndKeepsExistingOnes) {
  ScratchFolder scratch;
  const std::string existing = scratch.Path("shared");
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);

  ASSERT_TRUE(pemu::CreateFolders(existing + "/a/b/"));
  EXPECT_EQ(ModeOf(existing), 0755u);
  EXPECT_EQ(ModeOf(existing + "/a"), 0700u);
  EXPECT_EQ(ModeOf(existing + "/a/b"), 0700u);
  // Existing folders, with or without the trailing slash, are success.
  EXPECT_TRUE(pemu::CreateFolders(existing + "/a/b"));
  EXPECT_TRUE(pemu::CreateFolders(existing + "/a/b/c"));
  EXPECT_EQ(ModeOf(existing + "/a/b/c"), 0700u);
}

TEST(CreateFoldersTest, RefusesEmptyAndRelativePathsWithoutTouchingTheWorkingFolder) {
  ScratchFolder scratch;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  EXPECT_FALSE(pemu::CreateFolders(""));
  EXPECT_FALSE(pemu::CreateFolders("Pemu10/run/"));
  std::filesystem::current_path(old);
  EXPECT_TRUE(ScratchFolder::Names(scratch.path()).empty());
}

TEST(CreateFoldersTest, FailsWhenALevelIsAFile) {
  ScratchFolder scratch;
  ScratchFolder::WriteText(scratch.Path("file"), "x");
  EXPECT_FALSE(pemu::CreateFolders(scratch.Path("file/sub/")));
  EXPECT_FALSE(pemu::CreateFolders(scratch.Path("file")));
}

TEST(CreateFoldersTest, NoHomeMeansNothingIsWritten) {
  ScratchFolder scratch;
  ScopedEnv env;
  for (const char* name : kXdgVariables) env.Unset(name);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  EXPECT_FALSE(pemu::CreateFolders(pemu::CacheFolder()));
  EXPECT_FALSE(pemu::CreateFolders(pemu::RuntimeFolder()));
  EXPECT_FALSE(pemu::CreateFolders(pemu::RoamingDataFolder() + "Pemu10/"));
  std::filesystem::current_path(old);
  EXPECT_TRUE(ScratchFolder::Names(scratch.path()).empty());
}

TEST(InstalledFoldersTest, ExecutableFolderIsTheBuildsProgramFolder) {
  EXPECT_EQ(pemu::ExecutableFolder(), std::string(PEMU_BINARY_DIR) + "/bin/");
}

TEST(InstalledFoldersTest, DataFilesBesideTheExecutableHoldTheGeneratedDictionary) {
  ScopedEnv env;
  env.Unset("PEMU_DATA_DIR");
  EXPECT_EQ(pemu::DataFilesFolder(), pemu::ExecutableFolder() + "DataFiles/");
  EXPECT_TRUE(std::filesystem::is_regular_file(pemu::DataFilesFolder() + "QEN-UTF8Order.txt"));
}

TEST(InstalledFoldersTest, EnvironmentOverridesTheInstalledFolders) {
  ScopedEnv env;
  env.Set("PEMU_DATA_DIR", "/opt/data");
  env.Set("PEMU_SOUND_EFFECTS_DIR", "/opt/sounds/");
  EXPECT_EQ(pemu::DataFilesFolder(), "/opt/data/");
  EXPECT_EQ(pemu::SoundEffectsFolder(), "/opt/sounds/");
  env.Set("PEMU_SOUND_EFFECTS_DIR", "");
  EXPECT_EQ(pemu::SoundEffectsFolder(), pemu::ExecutableFolder() + "SoundEffects/");
}

}  // namespace
