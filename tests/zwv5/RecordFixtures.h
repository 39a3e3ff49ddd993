// Sentence records made the way the program makes them: a sentence file's
// bytes, opened as a read-only stream and loaded by the ZWV5 library.
#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "platform/zwv5/SentenceFile.h"
#include "platform/zwv5/record/ZWVFile.h"

// Loads `bytes` into `record` through an in-memory stream.
inline ZWVErrorType LoadRecordFromBytes(std::span<const unsigned char> bytes, ZWVFile& record) {
  static const unsigned char kEmpty = 0;
  void* data = const_cast<unsigned char*>(bytes.empty() ? &kEmpty : bytes.data());
  std::FILE* file = fmemopen(data, bytes.size(), "rb");
  if (file == nullptr) return ZWV_ERR_READ;
  const ZWVErrorType result = record.LoadFromZWVFile(file);
  std::fclose(file);
  return result;
}

inline ZWVErrorType LoadRecord(const zwv5::SentenceFileContents& contents, ZWVFile& record) {
  return LoadRecordFromBytes(zwv5::EncodeSentenceFile(contents), record);
}

// A small sentence file: a few samples and the given block.
inline zwv5::SentenceFileContents SmallSentence(std::vector<unsigned char> alignInfo,
                                                uint8_t version = 5,
                                                int32_t l2Type = ZWVFile::L2Mandarin) {
  zwv5::SentenceFileContents c;
  c.version = version;
  c.l2Type = l2Type;
  c.teacherId = L"T-07";
  c.sentence = L"\u4f60\u597d";
  c.date = 20240131;
  c.samples = {0, 1000, -1000, 32767, -32768, 5};
  c.alignInfo = std::move(alignInfo);
  return c;
}
