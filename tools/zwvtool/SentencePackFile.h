// The sentence package (`.vdas`): several sentence files in one download,
// each with the sentence indexes of the lesson that use it. Little-endian,
// every count signed:
//
//   1 byte   version (at most 1)
//   2 bytes  file count N (at most 1000)
//   2 bytes  second count (at most 1000; the tool writes the number of
//            sentence slots the package covers, the highest index + 1,
//            and 1000 when that is more)
//   N entries of: 4 bytes length L, L bytes of a sentence file, 2 bytes
//            reference count R, R 2-byte sentence indexes
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zwvtool {

inline constexpr int kMaxPackFiles = 1000;

struct SentencePackEntry {
  std::vector<unsigned char> sentenceFile;
  std::vector<int16_t> sentenceIndexes;
};

struct SentencePack {
  uint8_t version = 1;
  int16_t secondCount = 0;
  std::vector<SentencePackEntry> entries;
};

std::vector<unsigned char> EncodeSentencePack(const SentencePack& pack);

// Applies the rules readers apply (version at most 1, counts at most 1000,
// entries within the file, indexes not negative). Returns an empty string, or
// what is wrong.
std::string DecodeSentencePack(std::span<const unsigned char> bytes, SentencePack& pack);

}  // namespace zwvtool
