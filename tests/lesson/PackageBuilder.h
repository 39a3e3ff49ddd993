// Sentence packages (`.vdas`) written byte by byte for tests, including
// malformed ones.
//
//   std::string bytes = PackageBuilder().Entry("first file", {0, 2}).Entry("second", {1}).Bytes();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/LittleEndian.h"

class PackageBuilder {
 public:
  PackageBuilder& Version(uint8_t version) {
    version_ = version;
    return *this;
  }
  // Header counts other than the true ones.
  PackageBuilder& FileCount(int16_t count) {
    fileCount_ = count;
    return *this;
  }
  PackageBuilder& SecondCount(int16_t count) {
    secondCount_ = count;
    return *this;
  }
  // One entry: the sentence file's bytes and the indexes that use it;
  // length, when given, stands in the length field instead of the true one.
  PackageBuilder& Entry(const std::string& file, const std::vector<int16_t>& indexes,
                        std::optional<int32_t> length = {}) {
    Append32(length.value_or(static_cast<int32_t>(file.size())));
    entries_ += file;
    Append16(static_cast<int16_t>(indexes.size()));
    for (int16_t index : indexes) Append16(index);
    ++entryCount_;
    return *this;
  }

  std::string Bytes() const {
    std::string header(5, '\0');
    auto* p = reinterpret_cast<unsigned char*>(header.data());
    p[0] = version_;
    le::WriteInt16(p + 1,
                   fileCount_ == kTrueCount ? static_cast<int16_t>(entryCount_) : fileCount_);
    le::WriteInt16(p + 3, secondCount_);
    return header + entries_;
  }

 private:
  static constexpr int16_t kTrueCount = INT16_MIN;

  void Append16(int16_t v) {
    unsigned char b[2];
    le::WriteInt16(b, v);
    entries_.append(reinterpret_cast<char*>(b), 2);
  }
  void Append32(int32_t v) {
    unsigned char b[4];
    le::WriteInt32(b, v);
    entries_.append(reinterpret_cast<char*>(b), 4);
  }

  uint8_t version_ = 1;
  int16_t fileCount_ = kTrueCount;
  int16_t secondCount_ = 0;
  int entryCount_ = 0;
  std::string entries_;
};
