// The streaming package reader: entries, their copies, every malformed
// package it must refuse before handing an entry over, and the cut into
// sentence files with what it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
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
// link is the same file.
class MemoryFiles : public SentenceFileSink {
 public:
  MemoryFiles(bool canShare, bool canWrite = true) : canShare_(canShare), canWrite_(canWrite) {}

  bool Write(int index, const std::function<bool(const SentencePackage::Sink&)>& copy) override {
    auto file = std::make_shared<std::string>();
    if (!canWrite_ || !copy([&](const char* b, size_t n) { return file->append(b, n), true; })) {
      return false;
    }
    files[index] = file;
    return true;
  }
  bool Share(int writtenIndex, int index) override {
    if (!canShare_) return false;
    files[index] = files.at(writtenIndex);
    return true;
  }

  std::map<int, std::shared_ptr<std::string>> files;

 private:
  bool canShare_;
  bool canWrite_;
};

std::vector<int16_t> Indexes(int count) {
  std::vector<int16_t> indexes(count);
  for (int i = 0; i < count; ++i) indexes[i] = static_cast<int16_t>(i);
  return indexes;
}

struct CutCase {
  const char* name;
  bool canShare;
  int16_t references;     // of one 4 KiB entry
  int result;
  int64_t bytesWritten;  // -1: anything within the bound
};

TEST(SentencePackageTest, CutWritesEachEntryOnceOrWithinTheBound) {
  const std::string sentence(4096, 's');
  const CutCase cases[] = {
      {"shared by 3000", true, 3000, SentencePackage::kOk, 4096},
      {"copied 4 times", false, 4, SentencePackage::kOk, 4 * 4096},
      {"copies past the bound", false, 3000, SentencePackage::kNotWritten, -1},
  };
  for (const CutCase& c : cases) {
    std::string bytes = PackageBuilder().Entry(sentence, Indexes(c.references)).Bytes();
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
    MemoryFiles files(c.canShare);
    int64_t written = -1;
    EXPECT_EQ(SentencePackage(file.get()).Cut(c.references, files, &written), c.result) << c.name;
    if (c.bytesWritten >= 0) {
      EXPECT_EQ(written, c.bytesWritten) << c.name;
    }
    EXPECT_LE(written, SentencePackage::kMaxWriteFactor * static_cast<int64_t>(bytes.size()));
    if (c.result != SentencePackage::kOk) continue;
    ASSERT_EQ(files.files.size(), static_cast<size_t>(c.references)) << c.name;
    for (const auto& [index, content] : files.files) EXPECT_EQ(*content, sentence) << index;
  }
}

TEST(SentencePackageTest, CutGivesAnIndexTheLastEntryThatNamesIt) {
  std::string bytes = PackageBuilder().Entry("early", {0, 1, 1}).Entry("late", {1, 2}).Bytes();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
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
