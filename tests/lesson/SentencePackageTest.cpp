// The streaming package reader: entries, their copies, every malformed
// package it must refuse before handing an entry over, and the cut into
// sentence files with what it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/lesson/SentencePackage.h"
#include "tests/lesson/PackageBuilder.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct Walk {
  int result = 0;
  // Per entry handed over: its bytes and its indexes.
  std::vector<std::pair<std::string, std::vector<int>>> entries;
};

Walk WalkPackage(const std::string& bytes, int total) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"), &std::fclose);
  Walk walk;
  if (!file) {
    walk.result = 99;
    return walk;
  }
  SentencePackage package(file.get());
  walk.result = package.ForEachEntry(total, [&](const SentencePackage::Entry& entry) {
    std::string copy;
    if (!package.CopyEntry(entry, [&](const char* b, size_t n) {
          copy.append(b, n);
          return true;
        })) {
      return 98;
    }
    walk.entries.emplace_back(copy, entry.indexes);
    return 0;
  });
  return walk;
}

TEST(SentencePackageTest, HandsOverEachEntryWithItsBytesAndIndexes) {
  const std::string big(200000, 'b');  // longer than the copy buffer
  const Walk walk = WalkPackage(
      PackageBuilder().Entry("first", {0, 3}).Entry(big, {1}).Entry("unused", {}).Bytes(), 4);
  EXPECT_EQ(walk.result, 0);
  ASSERT_EQ(walk.entries.size(), 3u);
  EXPECT_EQ(walk.entries[0].first, "first");
  EXPECT_THAT(walk.entries[0].second, ElementsAre(0, 3));
  EXPECT_EQ(walk.entries[1].first, big);
  EXPECT_THAT(walk.entries[1].second, ElementsAre(1));
  EXPECT_THAT(walk.entries[2].second, IsEmpty());
}

TEST(SentencePackageTest, AFileCountOfZeroOrLessHasNoEntries) {
  for (int16_t count : {0, -5}) {
    const Walk walk = WalkPackage(PackageBuilder().FileCount(count).Bytes(), 4);
    EXPECT_EQ(walk.result, 0) << count;
    EXPECT_THAT(walk.entries, IsEmpty()) << count;
  }
}

TEST(SentencePackageTest, AHandlerResultStopsTheWalk) {
  std::string bytes = PackageBuilder().Entry("a", {0}).Entry("b", {1}).Bytes();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
  SentencePackage package(file.get());
  int calls = 0;
  EXPECT_EQ(package.ForEachEntry(2, [&](const SentencePackage::Entry&) { return ++calls, -1; }),
            -1);
  EXPECT_EQ(calls, 1);
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  size_t soundEntries = 0;  // entries before the faulty one, which are handed over
};

std::vector<MalformedCase> MalformedCases() {
  return {
      {"version 2", PackageBuilder().Version(2).Entry("a", {0}).Bytes()},
      {"file count 1001", PackageBuilder().FileCount(1001).Entry("a", {0}).Bytes()},
      {"second count 1001", PackageBuilder().SecondCount(1001).Entry("a", {0}).Bytes()},
      {"negative length", PackageBuilder().Entry("abc", {0}, -1000).Bytes()},
      {"length past the end", PackageBuilder().Entry("abc", {0}, 3 + 2 + 2 + 1).Bytes()},
      {"length far past the end", PackageBuilder().Entry("abc", {0}, 0x7FFFFFFF).Bytes()},
      {"more entries than the file holds", PackageBuilder().FileCount(2).Entry("a", {0}).Bytes(),
       1},
      {"index equal to the total", PackageBuilder().Entry("a", {0, 4}).Bytes()},
      {"negative index", PackageBuilder().Entry("a", {-1}).Bytes()},
      {"index in the second entry", PackageBuilder().Entry("a", {0}).Entry("b", {9}).Bytes(), 1},
      {"short header", std::string("\x01\x01", 2)},
  };
}

TEST(SentencePackageTest, MalformedPackagesAreRefusedBeforeTheirEntry) {
  for (const MalformedCase& c : MalformedCases()) {
    const Walk walk = WalkPackage(c.bytes, 4);
    EXPECT_EQ(walk.result, SentencePackage::kMalformed) << c.name;
    EXPECT_EQ(walk.entries.size(), c.soundEntries) << c.name;
  }
}

TEST(SentencePackageTest, EveryCutOfAPackageIsRefused) {
  const std::string whole =
      PackageBuilder().Entry("first file", {0, 1}).Entry("second", {2}).Bytes();
  for (size_t size = 0; size < whole.size(); ++size) {
    const Walk walk = WalkPackage(whole.substr(0, size), 3);
    EXPECT_EQ(walk.result, SentencePackage::kMalformed) << size;
  }
}

// Sentence files in memory: a shared file is the same string, as a hard
// link is the same file. Counts every file and link the cut asks for.
class MemoryFiles : public SentenceFileSink {
 public:
  MemoryFiles(bool canShare, bool canWrite = true) : canShare_(canShare), canWrite_(canWrite) {}

  bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy,
             int64_t& diskBytes) override {
    ++writes;
    diskBytes = cluster;
    auto file = std::make_shared<std::string>();
    if (!canWrite_ || !copy([&](const char* b, size_t n) { return file->append(b, n), true; })) {
      return false;
    }
    // Copies of one entry are kept once: a cut may make many.
    if (!files.empty() && last_ && *last_ == *file) file = last_;
    files[index] = last_ = file;
    return true;
  }
  bool Share(int writtenIndex, int index) override {
    ++shares;
    if (!canShare_ || index == failShareOf) return false;
    files[index] = files.at(writtenIndex);
    return true;
  }

  std::map<int, std::shared_ptr<std::string>> files;
  int writes = 0;
  int shares = 0;
  int64_t cluster = 0;  // what each file takes on disk; 0: its length
  int failShareOf = -1;  // the index whose share fails, as when its source was removed
  size_t stopAt = SIZE_MAX;  // the number of names at which the cut is asked to stop
  bool Stopped() override { return files.size() >= stopAt; }

 private:
  bool canShare_;
  bool canWrite_;
  std::shared_ptr<std::string> last_;
};

std::vector<int16_t> Indexes(int count) {
  std::vector<int16_t> indexes(count);
  for (int i = 0; i < count; ++i) indexes[i] = static_cast<int16_t>(i);
  return indexes;
}

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

FilePtr OpenBytes(std::string& bytes) {
  return FilePtr(fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
}

struct CutCase {
  const char* name;
  bool canShare;
  int64_t cluster;     // what each file takes on disk; 0: its length
  int entries;         // each of entryBytes, used by the same number of indexes
  int64_t entryBytes;
  int16_t references;  // of each entry, indexes of its own
  int result;
  int64_t diskBytes;   // what the cut reports its files take
  int writes;          // files written
};

// Shared files cost nothing; copies are written while what they take on
// disk (whole clusters, however short the file) stays within the larger of
// four times the package and 64 MiB. Once a file just written cannot be
// shared, copies that cannot fit are refused before any is written.
TEST(SentencePackageTest, CutWritesEachEntryOnceOrWithinTheBound) {
  constexpr int64_t kMiB = 1 << 20;
  const CutCase cases[] = {
      {"shared by 3000", true, 0, 1, 4096, 3000, SentencePackage::kOk, 4096, 1},
      {"three entries copied 5 times", false, 0, 3, 4096, 5, SentencePackage::kOk, 15 * 4096, 15},
      {"1000 copies of 16 bytes in clusters of 32 KiB", false, 32 * 1024, 1, 16, 1000,
       SentencePackage::kOk, 1000 * 32 * 1024, 1000},
      {"3000 copies of 16 bytes in clusters of 32 KiB", false, 32 * 1024, 1, 16, 3000,
       SentencePackage::kTooLarge, 32 * 1024, 1},
      {"copies past 64 MiB", false, 0, 1, 4096, 20000, SentencePackage::kTooLarge, 4096, 1},
      {"copies past 4 times a large package", false, 0, 20, kMiB, 5, SentencePackage::kTooLarge,
       kMiB, 1},
  };
  for (const CutCase& c : cases) {
    PackageBuilder builder;
    for (int e = 0; e < c.entries; ++e) {
      std::vector<int16_t> indexes(c.references);
      for (int i = 0; i < c.references; ++i) indexes[i] = static_cast<int16_t>(e * c.references + i);
      builder.Entry(std::string(c.entryBytes, static_cast<char>('a' + e)), indexes);
    }
    std::string bytes = builder.Bytes();
    const FilePtr file = OpenBytes(bytes);
    MemoryFiles files(c.canShare);
    files.cluster = c.cluster;
    int64_t disk = -1;
    const int total = c.entries * c.references;
    EXPECT_EQ(SentencePackage(file.get()).Cut(total, files, &disk), c.result) << c.name;
    EXPECT_EQ(disk, c.diskBytes) << c.name;
    EXPECT_EQ(files.writes, c.writes) << c.name;
    EXPECT_LE(disk, SentencePackage::WriteBound(static_cast<int64_t>(bytes.size()))) << c.name;
    EXPECT_LE(files.writes + files.shares, 2 * total) << c.name;
    if (c.result != SentencePackage::kOk) continue;
    ASSERT_EQ(files.files.size(), static_cast<size_t>(total)) << c.name;
    for (const auto& [index, content] : files.files) {
      EXPECT_EQ(*content, std::string(c.entryBytes, static_cast<char>('a' + index / c.references)))
          << c.name << " " << index;
    }
  }
}

// However many entries name an index, it is named once: the work is bounded
// by the indexes, not by the references.
TEST(SentencePackageTest, ThousandEntriesNamingEveryIndexMakeOneNamePerIndex) {
  constexpr int kIndexes = 32767;
  const std::vector<int16_t> every = Indexes(kIndexes);
  PackageBuilder builder;
  for (int e = 0; e < SentencePackage::kMaxFileCount; ++e) {
    std::string entry(16, ' ');
    entry.replace(0, std::to_string(e).size(), std::to_string(e));
    builder.Entry(entry, every);
  }
  std::string bytes = builder.Bytes();
  for (const bool canShare : {true, false}) {
    const FilePtr file = OpenBytes(bytes);
    MemoryFiles files(canShare);
    ASSERT_EQ(SentencePackage(file.get()).Cut(kIndexes, files), SentencePackage::kOk);
    EXPECT_EQ(files.files.size(), static_cast<size_t>(kIndexes));
    EXPECT_EQ(files.writes, canShare ? 1 : kIndexes);
    EXPECT_EQ(files.shares, kIndexes - 1);
    EXPECT_EQ(*files.files.at(0), "999             ");
    EXPECT_EQ(*files.files.at(kIndexes - 1), "999             ");
  }
}

// A file removed under the cut costs one copy, which the entry's later
// indexes share; a stop ends the cut before the next file.
TEST(SentencePackageTest, ALostShareCostsOneCopyAndAStopEndsTheCut) {
  std::string bytes = PackageBuilder().Entry("shared", Indexes(100)).Bytes();
  FilePtr file = OpenBytes(bytes);
  MemoryFiles lost(true);
  lost.failShareOf = 40;
  ASSERT_EQ(SentencePackage(file.get()).Cut(100, lost), SentencePackage::kOk);
  EXPECT_EQ(lost.writes, 2);
  EXPECT_EQ(lost.files.size(), 100u);
  EXPECT_EQ(lost.files.at(41), lost.files.at(40));

  file = OpenBytes(bytes);
  MemoryFiles stopped(true);
  stopped.stopAt = 10;
  EXPECT_EQ(SentencePackage(file.get()).Cut(100, stopped), SentencePackage::kStopped);
  EXPECT_EQ(stopped.files.size(), 10u);
}

TEST(SentencePackageTest, CutGivesAnIndexTheLastEntryThatNamesIt) {
  std::string bytes = PackageBuilder().Entry("early", {0, 1, 1}).Entry("late", {1, 2}).Bytes();
  const FilePtr file = OpenBytes(bytes);
  MemoryFiles files(true);
  ASSERT_EQ(SentencePackage(file.get()).Cut(3, files), SentencePackage::kOk);
  EXPECT_EQ(*files.files.at(0), "early");
  EXPECT_EQ(*files.files.at(1), "late");
  EXPECT_EQ(*files.files.at(2), "late");

  MemoryFiles full(true, false);  // a disk that takes nothing
  EXPECT_EQ(SentencePackage(file.get()).Cut(3, full), SentencePackage::kNotWritten);
  EXPECT_THAT(full.files, IsEmpty());
}

}  // namespace
