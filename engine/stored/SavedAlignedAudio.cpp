#include "engine/stored/SavedAlignedAudio.h"

#include <algorithm>
#include <cstring>

#include "platform/base/Diagnostics.h"
#include "platform/base/LittleEndian.h"
#include "platform/zwv5/record/ZWVFile.h"

using namespace aligninfo;

SavedAlignedAudio::SavedAlignedAudio(LanguageType language)
    : m_Language(language), m_AlignInfo{}, m_nWordStartSyllable{}, m_nWordNumOfSyllables{} {}

int SavedAlignedAudio::LoadFromZWV(ZWVFile* zwv) {
  if (zwv == nullptr) {
    pemu::DiagError() << "AlignedAudio::LoadFromZWV(): Error, no ZWV file.\n";
    return -1;
  }
  const int version = zwv->GetZWVVersion();
  if (version < 5) {
    pemu::DiagError() << "AlignedAudio::LoadFromZWV(): Error, cannot load alined data from an old "
                         "ZWV file with Version = ["
                      << version << "]\n";
    return -1;
  }
  m_strSentence = zwv->GetSentence();

  // The size is compared as a signed number: a negative size is short, not
  // large.
  const int size = zwv->GetAlignInfoSize();
  const unsigned char* block = zwv->GetAlignInfo();
  if (block == nullptr || size < kSize) {
    pemu::DiagError()
        << "AlignedAudio::LoadFromZWV(): Error, incorrect size of align info in ZWV file.\n";
    return -1;
  }
  if (size > kSize) {
    pemu::DiagError() << "AlignedAudio::LoadFromZWV(): Warning, larger align info in the ZWV file. "
                         "Is this a new version of ZWV file format?\n";
  }
  if (!IsValidAlignInfo(block, m_Language)) {
    pemu::DiagError() << "AlignedAudio::LoadFromZWV(): Error, invalid align info in ZWV file.\n";
    return -1;
  }
  std::memcpy(m_AlignInfo, block, kSize);
  SetWordStartSyllable();
  return 0;
}

// The cursor is never reset between words and never passes the last
// syllable, so a block that broke the word invariant would give wrong but
// in-bounds tables; LoadFromZWV rejects such blocks before they get here.
void SavedAlignedAudio::SetWordStartSyllable() {
  std::fill(std::begin(m_nWordStartSyllable), std::end(m_nWordStartSyllable), 0);
  std::fill(std::begin(m_nWordNumOfSyllables), std::end(m_nWordNumOfSyllables), 0);
  const int syllables = std::clamp(GetNumOfSyllables(), 0, kMaxSyllables);
  const int words = std::clamp(GetNumOfWords(), 0, kMaxWords);
  int cursor = 0;
  for (int j = 0; j < words; ++j) {
    const int wordStart = GetWordStartPosition(j);
    while (cursor < syllables && GetSyllableStartPosition(cursor) < wordStart) ++cursor;
    m_nWordStartSyllable[j] = cursor;
  }
  for (int j = 0; j < words; ++j) {
    const int next = j + 1 < words ? m_nWordStartSyllable[j + 1] : syllables;
    m_nWordNumOfSyllables[j] = next - m_nWordStartSyllable[j];
  }
}

int SavedAlignedAudio::Int16At(int offset, int i) const {
  return le::ReadInt16(m_AlignInfo + offset + 2 * i);
}

char* SavedAlignedAudio::GetPhonemes() { return reinterpret_cast<char*>(m_AlignInfo + kPhonemes); }
int SavedAlignedAudio::GetNumOfSamples() { return le::ReadInt32(m_AlignInfo + kNumSamples); }
int SavedAlignedAudio::GetNumOfPhonemes() { return Int16At(kNumPhonemes, 0); }
int SavedAlignedAudio::GetNumOfSyllables() { return Int16At(kNumSyllables, 0); }
int SavedAlignedAudio::GetNumOfWords() { return Int16At(kNumWords, 0); }
int SavedAlignedAudio::GetUttNumOfPitchSegments() { return Int16At(kNumPitchSegments, 0); }

int SavedAlignedAudio::GetPhonemeStartSampleNum(int i) {
  return Int16At(kPhonemeStart, i) * kFrameStep;
}
int SavedAlignedAudio::GetPhonemeEndSampleNum(int i) {
  return Int16At(kPhonemeEnd, i) * kFrameStep;
}
int SavedAlignedAudio::GetUttStartSampleNum() { return GetPhonemeStartSampleNum(0); }
int SavedAlignedAudio::GetUttEndSampleNum() {
  const int phonemes = GetNumOfPhonemes();
  return phonemes > 0 ? GetPhonemeEndSampleNum(phonemes - 1) : 0;
}

int SavedAlignedAudio::GetSyllableStartPosition(int i) { return Int16At(kSyllableStart, i); }
int SavedAlignedAudio::GetWordStartPosition(int i) { return Int16At(kWordStart, i); }
int SavedAlignedAudio::GetSyllablePitch(int i) { return Int16At(kSyllablePitch, i); }
int SavedAlignedAudio::GetSyllableDuration(int i) { return Int16At(kSyllableDuration, i); }
int SavedAlignedAudio::GetSyllableToneOrStress(int i) { return Int16At(kSyllableToneOrStress, i); }
double SavedAlignedAudio::GetSyllableIntensity(int i) {
  return le::ReadFloat32(m_AlignInfo + kSyllableIntensity + 4 * i);
}
double SavedAlignedAudio::GetSylToneProb(int i, int tone) {
  return Int16At(kToneProb, kTones * i + tone) * 0.01;
}

int SavedAlignedAudio::GetWaveY(int k) { return m_AlignInfo[kWaveY + k] * kWaveYStep; }
int SavedAlignedAudio::GetPitchContour(int k) { return m_AlignInfo[kPitchContour + k]; }
int SavedAlignedAudio::GetIntensityContour(int k) { return m_AlignInfo[kIntensityContour + k]; }

// A word without syllables (which a loaded block cannot have) has pitch 0.
int SavedAlignedAudio::GetWordPitch(int i) {
  const int first = m_nWordStartSyllable[i];
  const int count = m_nWordNumOfSyllables[i];
  if (count <= 0) return 0;
  int sum = 0;
  for (int s = first; s < first + count; ++s) sum += GetSyllablePitch(s);
  return sum / count;
}

namespace {

// "[v0, v1, ..., ]\n"
template <typename Get>
void DumpList(pemu::DiagLine& out, const char* name, int count, Get get) {
  out << name << " = [";
  for (int i = 0; i < count; ++i) out << get(i) << ", ";
  out << "]\n";
}

const char* LanguageCode(LanguageType language) {
  switch (language) {
    case English: return "EN";
    case Mandarin: return "ZH";
    case Japanese: return "JP";
  }
  return "Error!";
}

}  // namespace

void SavedAlignedAudio::DumpData() {
  const int phonemes = std::clamp(GetNumOfPhonemes(), 0, kMaxPhonemes);
  const int syllables = std::clamp(GetNumOfSyllables(), 0, kMaxSyllables);
  const int words = std::clamp(GetNumOfWords(), 0, kMaxWords);
  const char* symbols = GetPhonemes();

  auto out = pemu::DiagError();
  out << "----- SavedAlignedAudio::DumpData() -----\n";
  out << "Language Type = " << LanguageCode(m_Language) << "\n";
  if (m_Language == English) out << "GetMatchedSentence() = [" << m_strSentence << "]\n";
  out << "Size of AlignInfo = " << kSize << " Bytes\n";

  out << "--- Per Utterance ---\n";
  out << "GetNumOfSamples() = " << GetNumOfSamples() << "\n";
  out << "GetNumOfPhonemes() = " << GetNumOfPhonemes() << "\n";
  out << "GetNumOfSyllables() = " << GetNumOfSyllables() << "\n";
  out << "GetNumOfWords() = " << GetNumOfWords() << "\n";
  out << "GetUttNumOfPitchSegments() = " << GetUttNumOfPitchSegments() << "\n";

  out << "--- Per Phoneme ---\n";
  out << "m_strPhonemes = [" << std::string_view(symbols, phonemes) << "]\n";
  out << "m_strPhonemes[" << phonemes << "] = <" << symbols[phonemes] << ">\n";
  DumpList(out, "GetPhonemeStartSampleNum()", phonemes,
           [this](int i) { return GetPhonemeStartSampleNum(i); });
  DumpList(out, "GetPhonemeEndSampleNum()", phonemes,
           [this](int i) { return GetPhonemeEndSampleNum(i); });

  out << "--- Per Syllable ---\n";
  DumpList(out, "GetSyllableStartPos()", syllables,
           [this](int i) { return GetSyllableStartPosition(i); });
  DumpList(out, "GetSyllablePitch()", syllables, [this](int i) { return GetSyllablePitch(i); });
  DumpList(out, "GetSyllableDuration()", syllables,
           [this](int i) { return GetSyllableDuration(i); });
  DumpList(out, "m_fSyllableIntensityArry", syllables,
           [this](int i) { return le::ReadFloat32(m_AlignInfo + kSyllableIntensity + 4 * i); });

  out << "--- Per Word ---\n";
  DumpList(out, "GetWordStartPos()", words, [this](int i) { return GetWordStartPosition(i); });

  if (m_Language == Mandarin) {
    out << "--- Chinese tones Per Syllable(=word) ---\n";
    DumpList(out, "m_nSyllableToneOrStress", syllables,
             [this](int i) { return GetSyllableToneOrStress(i); });
    out << "m_nSyllableToneProb = [\n";
    for (int i = 0; i < syllables; ++i) {
      out << "[";
      for (int t = 0; t < kTones; ++t) out << Int16At(kToneProb, kTones * i + t) << ", ";
      out << "]\n";
    }
    out << "]\n";
  }

  out << "--- Contour ---\n";
  DumpList(out, "m_cWaveY", kWaveYPoints, [this](int k) { return int{m_AlignInfo[kWaveY + k]}; });
  DumpList(out, "m_cPitchContour", kContourPoints, [this](int k) { return GetPitchContour(k); });
  DumpList(out, "m_cIntensityContour", kContourPoints,
           [this](int k) { return GetIntensityContour(k); });
}
