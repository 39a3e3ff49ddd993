// GradedAudio: rows for studying how a student differs from the tutor. Every
// number of a row goes through CsvRow's formatter.
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/analysis/CsvRow.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"

// Shared gate of the three writers: they call it before building a row, so a refusal leaves the
// stream without partial output. The alignment and stream checks come first, because the syllable
// count below is only meaningful after an alignment.
bool GradedAudio::CanWriteMismatch(const char* writer, std::ostream& out) const {
  if (!CanWrite(writer, kNeedsAlignment | kNeedsMeasures | kNeedsPitch, {&out})) return false;
  // Only a grading against a tutor of this alignment has one entry per syllable.
  const size_t syllables = static_cast<size_t>(Result().GetNumOfSyllables());
  if (!m_bGraded || m_nSyllableTimingPercentArry.size() != syllables ||
      m_nSyllableIntensityPercentArry.size() != syllables) {
    pemu::DiagError() << "ERROR in " << writer << "(): no grading against a tutor.\n";
    return false;
  }
  return true;
}

int GradedAudio::SaveSylMismatchTraits(std::ostream& out) {
  constexpr const char* kWriter = "GradedAudio::SaveSylMismatchTraits";
  if (!CanWriteMismatch(kWriter, out)) return -1;
  const int syllables = GetNumOfSyllables();
  CsvRow row;
  for (int i = 0; i < syllables; ++i) {
    // The first test wins, so a one-syllable utterance gets "H"; three syllables give "H", "-",
    // "T".
    const char* place = i == 0 ? "H" : i + 1 == syllables ? "T" : "-";
    row << place << m_nSyllableTimingPercentArry[i] << m_nSyllableIntensityPercentArry[i];
    row.WriteTo(out);
  }
  // The loop does not look at the stream, so a write that fails midway is reported here, once,
  // after the remaining rows were attempted.
  return WriteResult(kWriter, {&out});
}

int GradedAudio::SaveUttMismatchTraits(std::ostream& out) {
  constexpr const char* kWriter = "GradedAudio::SaveUttMismatchTraits";
  if (!CanWriteMismatch(kWriter, out)) return -1;
  const int segments = GetUttNumOfPitchSegments();
  CsvRow row;
  // The ratio is student segments over tutor segments, so dividing the student's count by it
  // recovers the tutor's: 6 segments at a ratio of 1.5 give 4. The ratio is a double, so the
  // division is not truncated.
  row << std::string_view(GetPhonemes()) << m_dTimingRatio25 << m_dTimingRatio50 << m_dTimingRatio75
      << GetNumOfSyllables() << segments / m_dPitchSegmentRatio << segments;
  row.WriteTo(out);
  return WriteResult(kWriter, {&out});
}

int GradedAudio::SaveWordMismatchTraits(std::ostream& out) {
  constexpr const char* kWriter = "GradedAudio::SaveWordMismatchTraits";
  if (!CanWriteMismatch(kWriter, out)) return -1;
  // The contrast arrays have kMaxGradedWords entries; words beyond that get no row.
  const int words = std::min(GetNumOfWords(), kMaxGradedWords);
  CsvRow row;
  for (int i = 0; i < words; ++i) {
    row << m_dWordPitchContrast[i] << m_dWordTimingContrast[i] << m_dWordIntensityContrast[i];
    row.WriteTo(out);
  }
  return WriteResult(kWriter, {&out});
}
