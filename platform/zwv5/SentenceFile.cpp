/*
 * Converts between SentenceFileContents and the bytes of a sentence file, and reads a stream into
 * memory under a size limit. Writer appends fields to a growing buffer, and Reader takes them back
 * in the same order from a span it doesn't own. The layout exists only as the order of calls in
 * EncodeSentenceFile and DecodeSentenceFile, so a change to one needs the same change in the
 * other.
 */
#include "platform/zwv5/SentenceFile.h"

#include <algorithm>
#include <cstring>

#include "platform/base/LittleEndian.h"
#include "platform/base/Text.h"

namespace zwv5 {
namespace {

class Writer {
 public:
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void Uint8(uint8_t v) { out_.push_back(v); }
  void Uint32(uint32_t v) {
    unsigned char b[4];
    le::WriteUint32(b, v);
    Bytes(b, 4);
  }
  void Int32(int32_t v) { Uint32(static_cast<uint32_t>(v)); }
  // The count is in UTF-16 units, not characters or bytes: a character outside the basic plane
  // counts as two. "ab" becomes the count 2 in four bytes, then four bytes of text.
  void Text(const std::wstring& text) {
    const std::u16string units = pemu::WideToUtf16(text);
    Uint32(static_cast<uint32_t>(units.size()));
    for (char16_t u : units) {
      unsigned char b[2];
      le::WriteUint16(b, u);
      Bytes(b, 2);
    }
  }
  // Moves the buffer out, so this is the last call on a writer.
  std::vector<unsigned char> Take() { return std::move(out_); }

 private:
  std::vector<unsigned char> out_;
};

// Reads fields front to back; every read checks the bytes that remain, so a
// count can never make the decoder allocate more than the file holds.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  size_t Left() const { return bytes_.size() - pos_; }
  bool Take(size_t n, const unsigned char** p) {
    // Compares with what is left instead of adding n to pos_, which could overflow. On failure the
    // position stays where it was.
    if (n > Left()) return false;
    *p = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool Uint8(uint8_t* v) {
    const unsigned char* p;
    if (!Take(1, &p)) return false;
    *v = *p;
    return true;
  }
  bool Uint32(uint32_t* v) {
    const unsigned char* p;
    if (!Take(4, &p)) return false;
    *v = le::ReadUint32(p);
    return true;
  }
  bool Int32(int32_t* v) {
    uint32_t u;
    if (!Uint32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  // A count of `unit`-byte items followed by the items.
  bool Counted(size_t unit, uint32_t* count, const unsigned char** p) {
    // The order matters: Left() is taken after the count itself has been consumed. Dividing avoids
    // a product that could overflow; with 11 bytes left and two-byte items, a count of 5 passes
    // and 6 fails.
    return Uint32(count) && *count <= Left() / unit && Take(size_t{*count} * unit, p);
  }
  bool Text(std::wstring* text) {
    uint32_t n;
    const unsigned char* p;
    if (!Counted(2, &n, &p)) return false;
    std::u16string units(n, u'\0');
    for (uint32_t i = 0; i < n; ++i) units[i] = le::ReadUint16(p + 2 * i);
    *text = pemu::Utf16ToWide(units);
    return true;
  }

 private:
  std::span<const unsigned char> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<unsigned char> EncodeSentenceFile(const SentenceFileContents& c) {
  Writer w;
  w.Bytes(kSentenceFileMagic, sizeof kSentenceFileMagic);
  w.Uint8(c.version);
  w.Int32(c.originalAudioType);
  w.Int32(c.l2Type);
  w.Int32(c.subL2Type);
  w.Int32(c.reserved1);
  w.Int32(c.reserved2);
  w.Uint32(c.date);
  w.Text(c.teacherId);
  w.Text(c.sentence);
  w.Uint32(static_cast<uint32_t>(c.samples.size()));
  for (int16_t s : c.samples) {
    unsigned char b[2];
    le::WriteInt16(b, s);
    w.Bytes(b, 2);
  }
  // For an older version any align info in the contents is dropped, since the decoder would take
  // the extra block for leftover bytes and refuse the file.
  if (c.version >= kFirstVersionWithAlignInfo) {
    w.Uint32(static_cast<uint32_t>(c.alignInfo.size()));
    w.Bytes(c.alignInfo.data(), c.alignInfo.size());
  }
  return w.Take();
}

ZWVErrorType DecodeSentenceFile(std::span<const unsigned char> bytes, SentenceFileContents& out) {
  Reader r(bytes);
  const unsigned char* magic;
  if (!r.Take(sizeof kSentenceFileMagic, &magic) ||
      std::memcmp(magic, kSentenceFileMagic, sizeof kSentenceFileMagic) != 0) {
    return ZWV_ERR_BAD_MAGIC;
  }
  // Decoded into a local so that a failure halfway leaves the caller's contents untouched.
  SentenceFileContents c;
  uint32_t sampleCount;
  const unsigned char* samples;
  // The || chain stops at the first failed read, and its order is the file's field order.
  if (!r.Uint8(&c.version) || !r.Int32(&c.originalAudioType) || !r.Int32(&c.l2Type) ||
      !r.Int32(&c.subL2Type) || !r.Int32(&c.reserved1) || !r.Int32(&c.reserved2) ||
      !r.Uint32(&c.date) || !r.Text(&c.teacherId) || !r.Text(&c.sentence) ||
      !r.Counted(2, &sampleCount, &samples)) {
    return ZWV_ERR_CORRUPT;
  }
  c.samples.resize(sampleCount);
  for (uint32_t i = 0; i < sampleCount; ++i) c.samples[i] = le::ReadInt16(samples + 2 * i);
  if (c.version >= kFirstVersionWithAlignInfo) {
    uint32_t size;
    const unsigned char* block;
    if (!r.Counted(1, &size, &block)) return ZWV_ERR_CORRUPT;
    c.alignInfo.assign(block, block + size);
  }
  if (r.Left() != 0) return ZWV_ERR_CORRUPT;
  out = std::move(c);
  return ZWV_OK;
}

ZWVErrorType ReadRestOfFile(std::FILE* file, size_t limit, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (file == nullptr) return ZWV_ERR_READ;
  // Size the buffer once where the stream can tell its length.
  const off_t here = ftello(file);
  // A pipe fails here and skips the reservation; the loop below then grows the buffer as it reads.
  if (here >= 0 && fseeko(file, 0, SEEK_END) == 0) {
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) return ZWV_ERR_READ;
    // Capped at the limit so that a huge file doesn't reserve its full size before being refused.
    if (end > here) bytes.reserve(std::min<size_t>(static_cast<size_t>(end - here), limit));
  }
  unsigned char chunk[1 << 14];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    // bytes never exceeds the limit, so the subtraction can't wrap. With a limit of 20000, a first
    // chunk of 16384 leaves 3616, and a second read of 5000 bytes is refused before it is stored.
    if (got > limit - bytes.size()) return ZWV_ERR_TOO_LARGE;
    bytes.insert(bytes.end(), chunk, chunk + got);
    // A short read means either the end or an error; ferror below tells them apart.
    if (got < sizeof chunk) break;
  }
  return std::ferror(file) ? ZWV_ERR_READ : ZWV_OK;
}

}  // namespace zwv5
