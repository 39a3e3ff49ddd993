// Replays every reproducer in tests/fuzz/<target>/ through its fuzz target:
// each is an input that once made a reader crash, hang or break a rule its
// target checks. A reproducer that fails again ends the test program (under
// the sanitizers) or fails here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#define PEMU_FUZZ_TARGET(name) extern "C" int PemuFuzz_##name(const uint8_t* data, size_t size);
#include "FuzzTargetList.inc"
#undef PEMU_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct Target {
  std::string name;
  int (*run)(const uint8_t* data, size_t size);
};

const Target kTargets[] = {
#define PEMU_FUZZ_TARGET(name) {#name, &PemuFuzz_##name},
#include "FuzzTargetList.inc"
#undef PEMU_FUZZ_TARGET
};

const fs::path kReproducers = fs::path(PEMU_SOURCE_DIR) / "tests" / "fuzz";

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzRegression, EveryReproducerRunsClean) {
  for (const Target& target : kTargets) {
    const fs::path folder = kReproducers / target.name;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(folder)) {
      SCOPED_TRACE(file.path().string());
      const std::vector<uint8_t> bytes = ReadFile(file.path());
      EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0);
    }
  }
}

// A folder that names no target would be skipped without a word.
TEST(FuzzRegression, EveryFolderNamesATarget) {
  std::set<std::string> names;
  for (const Target& target : kTargets) names.insert(target.name);
  for (const fs::directory_entry& entry : fs::directory_iterator(kReproducers)) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
