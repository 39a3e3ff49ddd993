/*
 * Converts a sentence package between its in-memory form and its bytes. The encoder writes what it
 * is given without checking it, so its caller must keep the counts in range; the decoder enforces
 * the limits and names the first rule broken. Both walk the entries in file order with a running
 * offset.
 */
#include "tools/zwvtool/SentencePackFile.h"

#include "platform/base/LittleEndian.h"

namespace zwvtool {

std::vector<unsigned char> EncodeSentencePack(const SentencePack& pack) {
  std::vector<unsigned char> out(5);
  out[0] = pack.version;
  le::WriteInt16(out.data() + 1, static_cast<int16_t>(pack.entries.size()));
  le::WriteInt16(out.data() + 3, pack.secondCount);
  for (const SentencePackEntry& e : pack.entries) {
    // The offset is taken before the resize, so it marks where this entry starts. A 100-byte file
    // with two indexes adds 4 + 100 + 2 + 4 = 110 bytes.
    size_t at = out.size();
    out.resize(at + 4 + e.sentenceFile.size() + 2 + 2 * e.sentenceIndexes.size());
    le::WriteInt32(out.data() + at, static_cast<int32_t>(e.sentenceFile.size()));
    std::copy(e.sentenceFile.begin(), e.sentenceFile.end(), out.begin() + at + 4);
    at += 4 + e.sentenceFile.size();
    le::WriteInt16(out.data() + at, static_cast<int16_t>(e.sentenceIndexes.size()));
    for (size_t i = 0; i < e.sentenceIndexes.size(); ++i) {
      le::WriteInt16(out.data() + at + 2 + 2 * i, e.sentenceIndexes[i]);
    }
  }
  return out;
}

std::string DecodeSentencePack(std::span<const unsigned char> bytes, SentencePack& pack) {
  if (bytes.size() < 5) return "shorter than its 5-byte header";
  // Entries from an earlier decode are dropped here. After a later error the pack still holds the
  // entries read so far, so check the returned text first.
  pack = SentencePack{};
  pack.version = bytes[0];
  const int files = le::ReadInt16(bytes.data() + 1);
  pack.secondCount = le::ReadInt16(bytes.data() + 3);
  if (pack.version > 1) return "version " + std::to_string(pack.version) + " is above 1";
  if (files > kMaxPackFiles || pack.secondCount > kMaxPackFiles) return "a count is above 1000";
  size_t pos = 5;
  for (int f = 0; f < files; ++f) {
    const std::string where = "entry " + std::to_string(f) + ": ";
    // No check moves pos beyond the size, so this unsigned subtraction cannot wrap.
    if (bytes.size() - pos < 4) return where + "length runs past the end";
    const int32_t length = le::ReadInt32(bytes.data() + pos);
    pos += 4;
    if (length < 0 || static_cast<size_t>(length) > bytes.size() - pos) {
      return where + "data runs past the end";
    }
    SentencePackEntry e;
    e.sentenceFile.assign(bytes.begin() + pos, bytes.begin() + pos + length);
    pos += length;
    if (bytes.size() - pos < 2) return where + "reference count runs past the end";
    const int refs = le::ReadInt16(bytes.data() + pos);
    pos += 2;
    // Dividing the remaining bytes by 2 gives the number of whole indexes that fit: 5 bytes left
    // allow 2.
    if (refs > 0 && static_cast<size_t>(refs) > (bytes.size() - pos) / 2) {
      return where + "references run past the end";
    }
    for (int r = 0; r < refs; ++r, pos += 2) {
      const int16_t index = le::ReadInt16(bytes.data() + pos);
      if (index < 0) return where + "negative sentence index";
      e.sentenceIndexes.push_back(index);
    }
    pack.entries.push_back(std::move(e));
  }
  return {};
}

}  // namespace zwvtool
