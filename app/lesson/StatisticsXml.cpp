#include "app/lesson/StatisticsXml.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/base/Text.h"
#include "platform/base/SampleRate.h"

namespace {

constexpr int kPassingScore = 60;
constexpr int kToneClasses = 5;
constexpr float kStressedPitchRatio = 1.2f;

const char* PhonemeSetName(LanguageType language) {
  switch (language) {
    case English: return "QEP4";
    case Mandarin: return "QCP";
    case Japanese: return "QJP";
    default: return "";
  }
}

void WritePhoneme(XmlWriter& w, std::string_view name, bool error) {
  w.StartTag("Phoneme");
  w.Attribute("Name", name);
  w.Attribute("Err", error ? 1 : 0);
  w.Attribute("Total", 1);
  w.EndEmptyTag();
}

// English and Mandarin: one element per display phoneme, wrong below a
// passing score. Other languages: one per engine phoneme, wrong when it
// neither passes nor sounds like itself.
void WritePronunciation(XmlWriter& w, const GradedTake& student,
                        const PhonemePositions& positions) {
  const LanguageType language = student.audio.GetLanguageType();
  w.StartTag("Pronunciation");
  w.Attribute("PS", PhonemeSetName(language));
  w.EndStartTag();
  if (language == English || language == Mandarin) {
    const std::vector<uint32_t>& scores = positions.displayScores;
    for (size_t d = 0; d < positions.displayPhonemes.size(); ++d) {
      const uint32_t score = d < scores.size() ? scores[d] : 0;
      WritePhoneme(w, pemu::WideToUtf8(std::wstring_view(&positions.displayPhonemes[d], 1)),
                   score < kPassingScore);
    }
  } else {
    const std::string_view phonemes = student.audio.GetPhonemes();
    const size_t count =
        std::min<size_t>(phonemes.size(), std::max(student.audio.GetNumOfPhonemes(), 0));
    for (size_t i = 0; i < count; ++i) {
      const std::string_view symbol = phonemes.substr(i, 1);
      const bool error =
          student.grading.GetPhonemePonunScore(static_cast<int>(i)) < kPassingScore &&
          student.SoundsLike(i, 1) != symbol;
      WritePhoneme(w, symbol, error);
    }
  }
  w.Close("Pronunciation");
}

void WriteTiming(XmlWriter& w, const GradedTake& student) {
  AlignedAudio& audio = student.audio;
  const int syllables = audio.GetNumOfSyllables();
  int64_t speech = 0;  // samples; a long take overflows 32 bits in milliseconds
  for (int i = 0; i < audio.GetNumOfPhonemes(); ++i) {
    speech += int64_t{audio.GetPhonemeEndSampleNum(i)} - audio.GetPhonemeStartSampleNum(i);
  }
  int pauses = 0;
  for (int i = 0; i < syllables; ++i) pauses += student.grading.GetSyllableUnnecessaryPause(i);
  w.Open("Timing");
  w.StartTag("SpeechRate");
  w.Attribute("nNumSyllables", syllables);
  w.Attribute("MSec", speech * 1000 / pemu::kSampleRate);
  w.EndEmptyTag();
  w.StartTag("UnnecessaryPause");
  w.Attribute("Count", pauses);
  w.EndEmptyTag();
  w.Close("Timing");
}

void WriteCountElement(XmlWriter& w, std::string_view tag, int err, int total) {
  w.StartTag(tag);
  w.Attribute("Err", err);
  w.Attribute("Total", total);
  w.EndEmptyTag();
}

std::array<int, kContourPoints> Contour(AlignedAudio& audio, int (AlignedAudio::*point)(int)) {
  std::array<int, kContourPoints> contour;
  for (int k = 0; k < kContourPoints; ++k) contour[k] = (audio.*point)(k);
  return contour;
}

// The contrast raised to a power; a negative contrast has no real power and
// counts as none.
void WriteContrast(XmlWriter& w, std::string_view tag, AlignedAudio& audio,
                   int (AlignedAudio::*point)(int), double power) {
  const float contrast = std::max(ContourContrast(Contour(audio, point)), 0.0f);
  w.StartTag(tag);
  w.RatioAttribute("Ratio", static_cast<float>(std::pow(double{contrast}, power)));
  w.EndEmptyTag();
}

// Per tone class: the syllables of that tone and those of them below a
// passing pitch score.
void WriteTones(XmlWriter& w, const GradedTake& student) {
  const int syllables = student.audio.GetNumOfSyllables();
  for (int tone = 0; tone < kToneClasses; ++tone) {
    int err = 0, total = 0;
    for (int i = 0; i < syllables; ++i) {
      if (student.audio.GetSyllableToneOrStress(i) != tone) continue;
      ++total;
      err += student.grading.GetSyllablePitchScore(i) < kPassingScore;
    }
    w.StartTag("Tone");
    w.Attribute("Type", tone);
    w.Attribute("Err", err);
    w.Attribute("Total", total);
    w.EndEmptyTag();
  }
}

bool IsStressedWord(AlignedAudio& audio, int word, int averagePitch) {
  return averagePitch >= 1 &&
         static_cast<float>(audio.GetWordPitch(word)) / static_cast<float>(averagePitch) >
             kStressedPitchRatio;
}

// Words stressed by pitch in exactly one of tutor and student.
int SentenceStressErrors(AlignedAudio& student, AlignedAudio& tutor) {
  const int studentWords = student.GetNumOfWords();
  const int studentAverage = student.GetUttAveragePitch();
  const int tutorAverage = tutor.GetUttAveragePitch();
  int errors = 0;
  for (int i = 0; i < tutor.GetNumOfWords(); ++i) {
    const bool studentStressed = i < studentWords && IsStressedWord(student, i, studentAverage);
    errors += IsStressedWord(tutor, i, tutorAverage) != studentStressed;
  }
  return errors;
}

// Syllables whose stress mark differs. A stored tutor keeps no marks (all 0),
// which says nothing about the student's stress.
int WordStressErrors(AlignedAudio& student, AlignedAudio& tutor) {
  const int tutorSyllables = tutor.GetNumOfSyllables();
  const int studentSyllables = student.GetNumOfSyllables();
  std::vector<int> marks(std::max(tutorSyllables, 0));
  for (int i = 0; i < tutorSyllables; ++i) marks[i] = tutor.GetSyllableToneOrStress(i);
  if (std::all_of(marks.begin(), marks.end(), [](int mark) { return mark == 0; })) return 0;
  int errors = 0;
  for (int i = 0; i < tutorSyllables; ++i) {
    errors += i >= studentSyllables || student.GetSyllableToneOrStress(i) != marks[i];
  }
  return errors;
}

void WritePitch(XmlWriter& w, const GradedTake& student, AlignedAudio& tutor) {
  w.Open("Pitch");
  if (tutor.GetLanguageType() == Mandarin) {
    WriteTones(w, student);
  } else {
    const int syllables = student.audio.GetNumOfSyllables();
    w.StartTag("EndingPitch");
    w.Attribute("Score", syllables > 0 ? student.grading.GetSyllablePitchScore(syllables - 1) : -1);
    w.EndEmptyTag();
    WriteCountElement(w, "SentenseStress", SentenceStressErrors(student.audio, tutor),
                      tutor.GetNumOfWords());
    WriteCountElement(w, "WordStress", WordStressErrors(student.audio, tutor),
                      tutor.GetNumOfSyllables());
  }
  WriteContrast(w, "PitchContrast", student.audio, &AlignedAudio::GetPitchContour, 1.5);
  w.Close("Pitch");
}

void WriteIntensity(XmlWriter& w, const GradedTake& student) {
  w.Open("Intensity");
  WriteContrast(w, "IntensityContrast", student.audio, &AlignedAudio::GetIntensityContour, 0.3);
  w.Close("Intensity");
}

}  // namespace

void WriteStatistics(XmlWriter& w, const GradedTake& student, AlignedAudio& tutor,
                     const PhonemePositions& positions) {
  w.Open("ClientData");
  w.Open("Statistics");
  WritePronunciation(w, student, positions);
  WriteTiming(w, student);
  WritePitch(w, student, tutor);
  WriteIntensity(w, student);
  w.Close("Statistics");
  w.Close("ClientData");
}

std::string BuildStatisticsXml(const GradedTake& student, AlignedAudio& tutor,
                               const PhonemePositions& positions) {
  XmlWriter w;
  WriteStatistics(w, student, tutor, positions);
  return w.Take();
}

float ContourContrast(std::array<int, kContourPoints> contour) {
  constexpr int kTop = 12;
  float sum = 0.0f;
  for (int value : contour) sum += static_cast<float>(value);
  const float mean = sum * (1.0f / kContourPoints);
  std::partial_sort(contour.begin(), contour.begin() + kTop, contour.end(), std::greater<>());
  float topSum = 0.0f;
  for (int k = 0; k < kTop; ++k) topSum += static_cast<float>(contour[k]);
  const float top = topSum / kTop;
  return top == 0.0f ? 1.0f : 1.0f - mean / top;
}
