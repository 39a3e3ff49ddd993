// The ZWV5 library's part of the sentence record: construction, release and
// the two loaders.
#include "platform/zwv5/record/ZWVFile.h"

#include <cstring>
#include <new>

#include "platform/base/Text.h"
#include "platform/zwv5/Mp3Decoder.h"
#include "platform/zwv5/SentenceFile.h"

namespace {

// UTF-8 of the sentence, cut at a character boundary so that it fits with its
// NUL.
void CopyMBCS(const std::wstring& sentence, char* out, size_t size) {
  std::string utf8 = pemu::WideToUtf8(sentence);
  // A 2048-byte buffer keeps at most 2047 bytes. The loop below steps back while the first byte
  // left out is a continuation byte: if a three-byte character starts at 2046, n goes from 2047 to
  // 2046 and the whole character is dropped.
  size_t n = std::min(utf8.size(), size - 1);
  while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, utf8.data(), n);
  out[n] = '\0';
}

// Returns null both for an empty vector and for a failed allocation, so a caller that accepts
// empty input must check the vector too. The caller owns the array and frees it with delete[].
template <typename T>
T* CopyToNewArray(const std::vector<T>& values) {
  if (values.empty()) return nullptr;
  T* array = new (std::nothrow) T[values.size()];
  if (array) std::memcpy(array, values.data(), values.size() * sizeof(T));
  return array;
}

}  // namespace

// The buffer pointers must start as null, because each loader begins with Clear, which deletes
// them.
ZWVFile::ZWVFile()
    : m_OriginalAudioType(AudioUnknown),
      m_L2Type(L2English),
      m_SubL2Type(SubL2None),
      m_nReserved1(0),
      m_nReserved2(0),
      m_szMBCSSentence{},
      m_nDate(0),
      m_pSamples(nullptr),
      m_nNumOfSamples(0),
      m_nZWVVersion(0),
      m_nAlignInfoSize(0),
      m_pAlignInfo(nullptr) {}

ZWVFile::~ZWVFile() { Clear(); }

// Frees the buffers and restores the constructor's values. Resetting the pointers lets it run
// again, as it does when a loaded record is reloaded or destroyed.
void ZWVFile::Clear() {
  delete[] m_pSamples;
  delete[] m_pAlignInfo;
  m_OriginalAudioType = AudioUnknown;
  m_L2Type = L2English;
  m_SubL2Type = SubL2None;
  m_nReserved1 = m_nReserved2 = 0;
  m_strTeacherID.clear();
  m_strSentence.clear();
  std::memset(m_szMBCSSentence, 0, sizeof m_szMBCSSentence);
  m_nDate = 0;
  m_pSamples = nullptr;
  m_nNumOfSamples = 0;
  m_nZWVVersion = 0;
  m_nAlignInfoSize = 0;
  m_pAlignInfo = nullptr;
}

ZWVErrorType ZWVFile::LoadFromZWVFile(std::FILE* file) {
  Clear();
  std::vector<unsigned char> bytes;
  ZWVErrorType result = zwv5::ReadRestOfFile(file, zwv5::kMaxSentenceFileBytes, bytes);
  if (result != ZWV_OK) return result;
  zwv5::SentenceFileContents c;
  result = zwv5::DecodeSentenceFile(bytes, c);
  if (result != ZWV_OK) return result;

  // Both copies are made before any field is set, so running out of memory leaves the record as
  // Clear left it.
  short* samples = CopyToNewArray(c.samples);
  unsigned char* alignInfo = CopyToNewArray(c.alignInfo);
  if ((!c.samples.empty() && !samples) || (!c.alignInfo.empty() && !alignInfo)) {
    // One of the two may have succeeded; deleting the null one does nothing.
    delete[] samples;
    delete[] alignInfo;
    return ZWV_ERR_NO_MEMORY;
  }
  m_OriginalAudioType = static_cast<AudioFileType>(c.originalAudioType);
  m_L2Type = static_cast<L2Type>(c.l2Type);
  m_SubL2Type = static_cast<SubL2Type>(c.subL2Type);
  m_nReserved1 = c.reserved1;
  m_nReserved2 = c.reserved2;
  m_strTeacherID = std::move(c.teacherId);
  m_strSentence = std::move(c.sentence);
  // Reads the member, since c.sentence has just been moved from.
  CopyMBCS(m_strSentence, m_szMBCSSentence, sizeof m_szMBCSSentence);
  m_nDate = c.date;
  m_pSamples = samples;
  m_nNumOfSamples = static_cast<uint32_t>(c.samples.size());
  m_nZWVVersion = c.version;
  // Fits in an int32_t, because the file was limited to kMaxSentenceFileBytes.
  m_nAlignInfoSize = static_cast<int32_t>(c.alignInfo.size());
  m_pAlignInfo = alignInfo;
  return ZWV_OK;
}

ZWVErrorType ZWVFile::LoadFromMP3File(std::FILE* file) {
  Clear();
  std::vector<int16_t> decoded;
  const ZWVErrorType result = zwv5::DecodeMp3(file, zwv5::Mp3DecodeOptions{}, decoded);
  if (result != ZWV_OK) return result;
  short* samples = CopyToNewArray(decoded);
  if (!samples) return ZWV_ERR_NO_MEMORY;
  // The other fields keep the values from Clear: version 0, empty text and no align info.
  m_OriginalAudioType = AudioMp3;
  m_pSamples = samples;
  m_nNumOfSamples = static_cast<uint32_t>(decoded.size());
  return ZWV_OK;
}
