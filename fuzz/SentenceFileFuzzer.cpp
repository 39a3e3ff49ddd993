// Sentence files (.vda), as the program loads a downloaded lesson sentence:
// the sentence record, the stored tutor alignment it carries, and a grading
// of a synthetic student against that tutor. The student has the tutor's
// alignment and measures drawn from the input, so the grading reads every
// part of the stored tutor.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "engine/stored/SavedAlignedAudio.h"
#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/FakeStudentAnalysis.h"

namespace {

LanguageType LanguageOf(ZWVFile::L2Type type) {
  switch (type) {
    case ZWVFile::L2Mandarin: return Mandarin;
    case ZWVFile::L2Japanese: return Japanese;
    default: return English;
  }
}

// A student aligned like the tutor, with measures of its own.
void FillStudent(AlignedAudio& tutor, std::mt19937& random, FakeGradedAudio& s) {
  auto draw = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  s.language = tutor.GetLanguageType();
  s.phonemes = tutor.GetPhonemes();
  s.numSamples = tutor.GetNumOfSamples();
  const int phonemes = tutor.GetNumOfPhonemes();
  for (int i = 0; i < phonemes; ++i) {
    const int start = tutor.GetPhonemeStartSampleNum(i) + draw(0, 440);
    s.phonemeStart.push_back(start);
    s.phonemeEnd.push_back(std::max(start, tutor.GetPhonemeEndSampleNum(i) + draw(-220, 440)));
  }
  const int syllables = tutor.GetNumOfSyllables();
  for (int i = 0; i < syllables; ++i) {
    s.syllableStart.push_back(tutor.GetSyllableStartPosition(i));
    s.syllableDuration.push_back(draw(0, 20000));
    s.syllablePitch.push_back(draw(0, 1) ? 0 : draw(60, 400));
    s.syllableIntensity.push_back(draw(0, 1'000'000));
    s.syllableToneOrStress.push_back(draw(0, 4));
    s.toneProb.push_back({0.2, 0.2, 0.2, 0.2, 0.2});
    s.toneProb.back()[draw(0, 4)] = 0.6;
    s.probGoodSyllable.push_back(draw(0, 100) / 100.0);
  }
  for (int w = 0; w < tutor.GetNumOfWords(); ++w) {
    const int start = tutor.GetWordStartPosition(w);
    int first = 0;
    while (first < syllables && s.syllableStart[first] < start) ++first;
    s.wordStart.push_back(start);
    s.wordStartSyllable.push_back(first);
    s.words.push_back(L"w");
    s.wordPitch.push_back(tutor.GetWordPitch(w));
  }
  for (int w = 0; w < tutor.GetNumOfWords(); ++w) {
    const int next = w + 1 < tutor.GetNumOfWords() ? s.wordStartSyllable[w + 1] : syllables;
    s.wordNumSyllables.push_back(next - s.wordStartSyllable[w]);
  }
  s.phonProb.assign(phonemes, std::vector<double>(64, 0.0));
  for (auto& row : s.phonProb) row[draw(0, 63)] = 1.0;
  s.pitchSegments = draw(0, 10);
  s.probOfGoodAlignment = draw(0, 100) / 100.0;
  s.frameMetrics[0] = draw(0, 100) / 100.0;
  s.frameMetrics[3] = -draw(0, 100) / 10.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream stream(data, size);
  if (!stream.get()) return 0;
  pemu::DiagCapture quiet;
  ZWVFile record;
  if (record.LoadFromZWVFile(stream.get()) != ZWV_OK) return 0;
  SavedAlignedAudio tutor(LanguageOf(record.GetL2Type()));
  if (tutor.LoadFromZWV(&record) != 0) return 0;
  tutor.DumpData();

  std::mt19937 random(static_cast<unsigned>(
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size))));
  FakeGradedAudio student;
  FillStudent(tutor, random, student);
  const int total = student.GradeAgainstTutor(&tutor);
  if (total > 100 || total < -1) __builtin_trap();
  return 0;
}
