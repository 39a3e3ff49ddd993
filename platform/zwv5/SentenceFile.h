// The sentence-file (`.vda`) layout: encoding and checked decoding. The
// layout is described in docs/sentence-files.md. ZWVFile::LoadFromZWVFile
// decodes through here, and the sentence-file tool encodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/zwv5/record/ZWVFile.h"

namespace zwv5 {

inline constexpr unsigned char kSentenceFileMagic[4] = {'Z', 'W', 'V', 'F'};
// Files of this version and later carry an align-info block.
inline constexpr int kFirstVersionWithAlignInfo = 5;
// No sentence file is larger (a minute of audio is 2.6 MB).
inline constexpr size_t kMaxSentenceFileBytes = 64u << 20;

// Everything a sentence file holds, in plain types.
struct SentenceFileContents {
  uint8_t version = kFirstVersionWithAlignInfo;
  int32_t originalAudioType = ZWVFile::AudioWav;
  int32_t l2Type = ZWVFile::L2English;
  int32_t subL2Type = ZWVFile::SubL2None;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  uint32_t date = 0;
  std::wstring teacherId;
  std::wstring sentence;
  std::vector<int16_t> samples;  // 16-bit mono at 22050 Hz
  // Stored only when version >= kFirstVersionWithAlignInfo; may be empty.
  std::vector<unsigned char> alignInfo;
};

std::vector<unsigned char> EncodeSentenceFile(const SentenceFileContents& contents);

// Every length is checked against the bytes that remain, and the file must end
// where its last field ends. Returns ZWV_OK, ZWV_ERR_BAD_MAGIC or
// ZWV_ERR_CORRUPT; `contents` is only written on success.
ZWVErrorType DecodeSentenceFile(std::span<const unsigned char> bytes,
                                SentenceFileContents& contents);

// Reads from the current position to the end, refusing more than `limit`
// bytes. Returns ZWV_OK, ZWV_ERR_READ or ZWV_ERR_TOO_LARGE.
ZWVErrorType ReadRestOfFile(std::FILE* file, size_t limit, std::vector<unsigned char>& bytes);

}  // namespace zwv5
