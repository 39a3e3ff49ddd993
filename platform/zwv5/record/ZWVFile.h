// The in-memory record of one sentence file (a lesson sentence `.vda`): the
// tutor's samples, the sentence text, its language and, in files of format
// version 5 and later, the tutor's stored alignment (the align-info block).
//
// The engine, the main program and the ZWV5 library share this definition.
// The getters are inline so that the engine and the main program read the
// fields directly; the constructor, destructor and loaders belong to the ZWV5
// library (platform/zwv5), which owns the sample and align-info buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Result of the loaders: 0 on success, a negative code otherwise.
enum ZWVErrorType : int {
  ZWV_OK = 0,
  ZWV_ERR_READ = -1,        // the file cannot be read
  ZWV_ERR_TOO_LARGE = -2,   // larger than any sentence file or recording we accept
  ZWV_ERR_BAD_MAGIC = -3,   // not a sentence file
  ZWV_ERR_CORRUPT = -4,     // a length or count runs past the end, or bytes are left over
  ZWV_ERR_MP3_DECODE = -5,  // no MP3 audio could be decoded
  ZWV_ERR_NO_MEMORY = -6,
};

class ZWVFile {
 public:
  // The kind of audio a file was made from; never interpreted.
  enum AudioFileType : int32_t { AudioUnknown = 0, AudioWav = 1, AudioMp3 = 2 };
  // Language of the sentence. Other values have no meaning in the system.
  enum L2Type : int32_t { L2English = 0, L2Mandarin = 1, L2Japanese = 3 };
  // Never interpreted.
  enum SubL2Type : int32_t { SubL2None = 0 };

  static constexpr int kMBCSSentenceSize = 2048;

  ZWVFile();
  ~ZWVFile();
  // A copy would share the sample and align-info buffers with its source, and
  // both would free them.
  ZWVFile(const ZWVFile&) = delete;
  ZWVFile& operator=(const ZWVFile&) = delete;

  // Fill the record from a sentence file or an MP3 file that the caller has
  // opened for reading (binary) and closes afterwards; reading starts at the
  // file's current position. On failure the record is left empty.
  ZWVErrorType LoadFromZWVFile(std::FILE* file);
  // MP3 audio always comes out as 16-bit mono at 22050 Hz.
  ZWVErrorType LoadFromMP3File(std::FILE* file);

  AudioFileType GetOriginalAudioType() const { return m_OriginalAudioType; }
  L2Type GetL2Type() const { return m_L2Type; }
  SubL2Type GetSubL2Type() const { return m_SubL2Type; }
  std::wstring GetTeacherID() const { return m_strTeacherID; }
  std::wstring GetSentence() const { return m_strSentence; }
  char* GetMBCSSentence() { return m_szMBCSSentence; }  // UTF-8, NUL-terminated
  uint32_t GetDate() const { return m_nDate; }
  short* GetSamples() { return m_pSamples; }
  uint32_t GetNumOfSamples() { return m_nNumOfSamples; }
  uint8_t GetZWVVersion() { return m_nZWVVersion; }
  int GetAlignInfoSize() { return m_nAlignInfoSize; }
  unsigned char* GetAlignInfo() { return m_pAlignInfo; }

 private:
  void Clear();

  AudioFileType m_OriginalAudioType;
  L2Type m_L2Type;
  SubL2Type m_SubL2Type;
  int32_t m_nReserved1;
  int32_t m_nReserved2;
  std::wstring m_strTeacherID;
  std::wstring m_strSentence;
  char m_szMBCSSentence[kMBCSSentenceSize];
  uint32_t m_nDate;
  short* m_pSamples;
  uint32_t m_nNumOfSamples;
  uint8_t m_nZWVVersion;
  int32_t m_nAlignInfoSize;
  unsigned char* m_pAlignInfo;
};
