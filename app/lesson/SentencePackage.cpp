/*
 * Parses a package from an open file and cuts it into one sentence file per referenced index.
 * ForEachEntry does the parsing; KeptEntries runs it to find which entry each index ends up with,
 * and Cut then writes or shares the files, pulling the bytes back through CopyEntry. ForEachEntry
 * and CopyEntry move the same file position, so both seek before they read. The walk also sets
 * m_fileSize, from which Cut takes its disk bound, so it has to come first.
 */
#include "app/lesson/SentencePackage.h"

#include <stdio.h>

#include <algorithm>

#include "platform/base/LittleEndian.h"

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

bool SentencePackage::ReadExactly(void* to, size_t size) {
  return std::fread(to, 1, size, m_file) == size;
}

int SentencePackage::ForEachEntry(int total, const EntryHandler& handler) {
  if (::fseeko(m_file, 0, SEEK_END) != 0) return kUnreadable;
  const int64_t fileSize = ::ftello(m_file);
  if (fileSize < 0 || ::fseeko(m_file, 0, SEEK_SET) != 0) return kUnreadable;
  m_fileSize = fileSize;

  unsigned char header[5];
  if (!ReadExactly(header, sizeof header)) return kMalformed;
  const int version = header[0];
  const int fileCount = le::ReadInt16(header + 1);
  const int secondCount = le::ReadInt16(header + 3);
  // Only upper limits are tested here: a negative fileCount passes, the loop runs zero times and
  // the result is kOk.
  if (version > kMaxVersion || fileCount > kMaxFileCount || secondCount > kMaxFileCount) {
    return kMalformed;
  }
  for (int f = 0; f < fileCount; ++f) {
    unsigned char field[4];
    if (!ReadExactly(field, 4)) return kMalformed;
    Entry entry;
    entry.offset = ::ftello(m_file);
    entry.length = le::ReadInt32(field);
    // Seeking past the end of a file succeeds, so the length is compared with what remains first.
    // In a 100-byte file the first entry's bytes start at offset 9: a length of 91 passes that
    // comparison, but the two-byte count behind it cannot be read, so the entry is refused.
    if (entry.length < 0 || entry.length > kMaxEntryBytes || entry.offset < 0 ||
        entry.length > fileSize - entry.offset ||
        ::fseeko(m_file, entry.offset + entry.length, SEEK_SET) != 0 || !ReadExactly(field, 2)) {
      return kMalformed;
    }
    const int references = std::max(le::ReadInt16(field), int16_t{0});
    // In one read: a package may hold a thousand entries of 32,767 references.
    std::vector<unsigned char> indexes(static_cast<size_t>(references) * 2);
    if (!ReadExactly(indexes.data(), indexes.size())) return kMalformed;
    entry.indexes.reserve(static_cast<size_t>(references));
    for (int r = 0; r < references; ++r) {
      const int index = le::ReadInt16(indexes.data() + 2 * r);
      if (index < 0 || index >= total) return kMalformed;
      entry.indexes.push_back(index);
    }
    // The handler may move the file position, as CopyEntry does, so the start of the next entry is
    // noted before the call and restored after it.
    const int64_t next = ::ftello(m_file);
    if (const int result = handler(entry); result != kOk) return result;
    if (::fseeko(m_file, next, SEEK_SET) != 0) return kUnreadable;
  }
  return kOk;
}

bool SentencePackage::CopyEntry(const Entry& entry, const Sink& sink) {
  if (::fseeko(m_file, entry.offset, SEEK_SET) != 0) return false;
  // An entry of length 0 skips the loop and succeeds without a call to the sink.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(entry.length, kCopyBuffer)));
  for (int64_t left = entry.length; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer));
    if (!ReadExactly(buffer.data(), piece) || !sink(buffer.data(), piece)) return false;
    left -= piece;
  }
  return true;
}

int64_t SentencePackage::WriteBound(int64_t packageSize) {
  return std::max(kMaxWriteFactor * packageSize, kMinWriteBound);
}

std::vector<SentencePackage::Entry> SentencePackage::KeptEntries(int total, int* result) {
  std::vector<Entry> entries;  // every entry, its indexes filled in below
  std::vector<int> last(static_cast<size_t>(std::max(total, 0)), -1);
  *result = ForEachEntry(total, [&](const Entry& entry) {
    // entries.size() is the position this entry is about to take. With total 4 and entries naming
    // {2,0,2} and {0,3}, last becomes {1,-1,0,1}: the first entry keeps {2}, the second {0,3}.
    for (const int index : entry.indexes) last[index] = static_cast<int>(entries.size());
    entries.push_back({entry.offset, entry.length, {}});
    return kOk;
  });
  if (*result != kOk) return {};
  for (int index = 0; index < total; ++index) {
    if (last[index] >= 0) entries[last[index]].indexes.push_back(index);
  }
  // Must wait until the indexes are filled in, since last holds positions that erasing would
  // shift.
  std::erase_if(entries, [](const Entry& entry) { return entry.indexes.empty(); });
  return entries;
}

int SentencePackage::Cut(int total, SentenceFileSink& files, int64_t* diskBytes) {
  int64_t used = 0;
  if (diskBytes != nullptr) *diskBytes = 0;
  int result = kOk;
  const std::vector<Entry> kept = KeptEntries(total, &result);
  if (result != kOk) return result;
  const int64_t bound = WriteBound(m_fileSize);
  // The least that the names of the entries after each one take as copies.
  std::vector<int64_t> later(kept.size() + 1, 0);
  // A running sum from the back: entries of 10 bytes with 3 indexes and 5 bytes with 2 give
  // {40,10,0}.
  for (size_t e = kept.size(); e-- > 0;) {
    later[e] = later[e + 1] + kept[e].length * static_cast<int64_t>(kept[e].indexes.size());
  }
  bool noLinks = false;  // a file just written could not be shared
  for (size_t e = 0; e < kept.size() && result == kOk; ++e) {
    const Entry& entry = kept[e];
    const auto copy = [&](const Sink& sink) { return CopyEntry(entry, sink); };
    int source = -1;       // the index whose file the entry's next indexes share
    bool fresh = false;    // source was written for the index before
    int64_t lastCopy = 0;  // what the entry's last copy took on disk
    for (size_t i = 0; i < entry.indexes.size() && result == kOk; ++i) {
      const int index = entry.indexes[i];
      if (files.Stopped()) {
        result = kStopped;
        break;
      }
      if (source >= 0) {
        if (files.Share(source, index)) {
          fresh = false;
          continue;
        }
        // Only a failed share of a file written just before proves that sharing does not work; if
        // an earlier share of the same file succeeded, the file itself may have gone, and noLinks
        // stays as it was.
        noLinks = noLinks || fresh;
      }
      // A copy. Without links every name left needs one, and copies of an
      // entry take the same space each: refuse before writing what cannot fit.
      const int64_t each = std::max(lastCopy, entry.length);
      // With noLinks set, 3 names left, a last copy of 4,096 bytes and 500 bytes for later
      // entries, need is 3 * 4,096 + 500 = 12,788.
      const int64_t need =
          noLinks ? each * static_cast<int64_t>(entry.indexes.size() - i) + later[e + 1] : each;
      int64_t disk = 0;
      if (used + need > bound) {
        result = kTooLarge;
      } else if (!files.Write(index, copy, disk)) {
        result = kNotWritten;
      } else {
        lastCopy = std::max(disk, entry.length);
        used += lastCopy;
        source = index;
        fresh = true;
        // The check before the write could only estimate; the space really taken is known now and
        // may be larger.
        if (used > bound) result = kTooLarge;
      }
    }
  }
  if (diskBytes != nullptr) *diskBytes = used;
  return result;
}
