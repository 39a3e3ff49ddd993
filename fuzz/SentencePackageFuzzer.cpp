// Sentence packages (.vdas), as the program unpacks a downloaded lesson: the
// package decoder, then each sentence file it holds into a sentence record.
// A package the decoder takes is also written again and read back: the
// second reading must give the same package.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tools/zwvtool/SentencePackFile.h"

namespace {

bool SamePack(const zwvtool::SentencePack& a, const zwvtool::SentencePack& b) {
  if (a.version != b.version || a.secondCount != b.secondCount ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].sentenceFile != b.entries[i].sentenceFile ||
        a.entries[i].sentenceIndexes != b.entries[i].sentenceIndexes) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zwvtool::SentencePack pack;
  if (!zwvtool::DecodeSentencePack(std::span<const unsigned char>(data, size), pack).empty()) {
    return 0;
  }
  zwvtool::SentencePack again;
  if (!zwvtool::DecodeSentencePack(zwvtool::EncodeSentencePack(pack), again).empty() ||
      !SamePack(pack, again)) {
    __builtin_trap();
  }
  pemu::DiagCapture quiet;
  for (const zwvtool::SentencePackEntry& entry : pack.entries) {
    fuzz::ByteStream stream(entry.sentenceFile.data(), entry.sentenceFile.size());
    if (!stream.get()) continue;
    ZWVFile record;
    record.LoadFromZWVFile(stream.get());
  }
  return 0;
}
