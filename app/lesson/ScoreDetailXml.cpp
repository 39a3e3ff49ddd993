#include "app/lesson/ScoreDetailXml.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "app/lesson/StatisticsXml.h"
#include "app/lesson/XmlWriter.h"
#include "platform/base/Text.h"

namespace {

constexpr int kWavePoints = 100;

// The pronunciation dictionary's case mapping, C.UTF-8 whatever the process
// locale: a Turkish locale would give "i" a dotted capital.
std::wstring UpperCase(std::wstring text) {
  static const locale_t utf8 = [] {
    locale_t handle = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return handle ? handle : newlocale(LC_CTYPE_MASK, "C", locale_t{});
  }();
  for (wchar_t& c : text) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8));
  return text;
}

// The matched sentence's words joined by blanks, English upper-cased.
std::string SentenceText(const GradedTake& student) {
  std::wstring text;
  for (int i = 0; i < student.audio.GetNumOfWords(); ++i) {
    if (i > 0) text += L' ';
    text += student.analysis.GetWordOfMatchedSentence(i);
  }
  if (student.audio.GetLanguageType() == English) text = UpperCase(std::move(text));
  return pemu::WideToUtf8(text);
}

void WriteSentenceInformation(XmlWriter& w, const GradedTake& student,
                              const PhonemePositions& positions) {
  switch (student.audio.GetLanguageType()) {
    case English: w.Element("t_lang", 1234); break;
    case Mandarin: w.Element("t_lang", 1235); break;
    case Japanese: w.Element("t_lang", 1236); break;
    default: break;
  }
  w.Element("sentence_text", SentenceText(student));
  w.Element("number_of_syllable", student.audio.GetNumOfSyllables());
  w.Element("number_of_phoneme", static_cast<int64_t>(positions.displayPhonemes.size()));
}

void WriteScores(XmlWriter& w, const GradingResult& g) {
  w.Element("total_score", g.GetTotalScore());
  w.Element("pronunciation_score", g.GetPronunScore());
  w.Element("pitch_score", g.GetPitchScore());
  w.Element("timing_score", g.GetTimingScore());
  w.Element("intensity_score", g.GetIntensityScore());
}

// Japanese lists the sounds-like symbols per engine phoneme, the other
// languages per display phoneme.
bool PerEnginePhoneme(const GradedTake& student) {
  return student.audio.GetLanguageType() == Japanese;
}

// Calls f(first, count) with the engine phonemes of each display phoneme.
template <typename F>
void ForEachDisplayPhoneme(const PhonemePositions& positions, F f) {
  size_t first = 0;
  for (size_t d = 0; d < positions.displayPhonemes.size(); ++d) {
    const size_t count =
        d < positions.phonemesPerDisplay.size() ? positions.phonemesPerDisplay[d] : 1;
    f(first, count);
    first += count;
  }
}

// What each display phoneme sounded like: the sounds-like symbols of its
// engine phonemes converted like the display phonemes, runs of one symbol
// written once.
void WriteSoundsLike(XmlWriter& w, const GradedTake& student, const PhonemePositions& positions) {
  w.OpenList("sounds_like_phoneme");
  if (PerEnginePhoneme(student)) {
    for (int i = 0; i < student.audio.GetNumOfPhonemes(); ++i) w.Value(student.SoundsLike(i, 1));
  } else {
    const LanguageType language = student.audio.GetLanguageType();
    std::string converted;
    ForEachDisplayPhoneme(positions, [&](size_t first, size_t count) {
      const std::string_view part = student.SoundsLike(first, count);
      if (language == Mandarin) {
        ConvertMandarinFinal(part, converted);
      } else {
        ConvertDiphthongCode(part, converted);
      }
      converted.erase(std::unique(converted.begin(), converted.end()), converted.end());
      w.Value(converted);
    });
  }
  w.CloseList("sounds_like_phoneme");
}

// A probability that is not a normal number (0, subnormal, infinite, NaN)
// is written as -1.
void WriteProbability(XmlWriter& w, double p) {
  w.FixedValue(std::fpclassify(p) == FP_NORMAL ? p : -1.0, 2);
}

void WritePronunProb(XmlWriter& w, const GradedTake& student, const PhonemePositions& positions) {
  w.OpenList("phon_pronun_prob");
  if (PerEnginePhoneme(student)) {
    for (int i = 0; i < student.audio.GetNumOfPhonemes(); ++i) {
      WriteProbability(w, student.SoundsLikeProb(i));
    }
  } else {
    ForEachDisplayPhoneme(positions, [&](size_t first, size_t count) {
      double sum = 0.0;
      for (size_t i = first; i < first + count; ++i)
        sum += student.SoundsLikeProb(static_cast<int>(i));
      WriteProbability(w, sum / static_cast<double>(count));
    });
  }
  w.CloseList("phon_pronun_prob");
}

// One advice character per syllable, without separators.
template <typename AdviceOf>
void WriteTips(XmlWriter& w, std::string_view tag, int syllables, AdviceOf adviceOf) {
  std::string tips;
  for (int i = 0; i < syllables; ++i) tips += adviceOf(i);
  w.Element(tag, tips);
}

void WriteValues(XmlWriter& w, std::string_view tag, const std::vector<uint32_t>& values) {
  w.OpenList(tag);
  for (uint32_t value : values) w.Value(int64_t{value});
  w.CloseList(tag);
}

void WriteDetailArrays(XmlWriter& w, const GradedTake& student, const PhonemePositions& positions) {
  AlignedAudio& audio = student.audio;
  const GradingResult& g = student.grading;
  const int syllables = audio.GetNumOfSyllables();
  const int words = audio.GetNumOfWords();
  const int display = static_cast<int>(positions.displayPhonemes.size());
  w.Element("phoneme", pemu::WideToUtf8(positions.displayPhonemes));
  WriteSoundsLike(w, student, positions);
  WriteTips(w, "syl_pitch_tips", syllables, [&](int i) { return g.GetSyllablePitchAdvice(i); });
  WriteTips(w, "syl_timing_tips", syllables, [&](int i) { return g.GetSyllableTimingAdvice(i); });
  WriteTips(w, "syl_intensity_tips", syllables,
            [&](int i) { return g.GetSyllableIntensityAdvice(i); });
  w.List("syl_timing_pause_tips", syllables,
         [&](int i) { return g.GetSyllableUnnecessaryPause(i) ? 1 : 0; });
  WritePronunProb(w, student, positions);
  w.Element("number_of_words", words);
  WriteValues(w, "word_start_position", positions.wordStarts);
  WriteValues(w, "syllables_start_position", positions.syllableStarts);
  WriteValues(w, "pronun_score_of_phoneme", positions.displayScores);
  w.List("pitch_score_of_syllable", syllables, [&](int i) { return g.GetSyllablePitchScore(i); });
  w.List("timing_score_of_syllable", syllables, [&](int i) { return g.GetSyllableTimingScore(i); });
  w.List("intensity_score_of_word", words, [&](int i) { return g.GetWordIntensityScore(i); });
  w.List("intensity_score_of_syllable", syllables,
         [&](int i) { return g.GetSyllableIntensityScore(i); });
  w.List("word_scores", words, [&](int i) { return g.GetWordScore(i); });
  w.List("char_count_per_phoneme", display, [](int) { return 1; });
  w.List("syllables_stress", syllables, [&](int i) { return audio.GetSyllableToneOrStress(i); });
}

int64_t UtteranceSamples(AlignedAudio& audio) {
  return int64_t{audio.GetUttEndSampleNum()} - audio.GetUttStartSampleNum();
}

void WriteWaveBlocks(XmlWriter& w, AlignedAudio& student, AlignedAudio& tutor,
                     const PhonemePositions& positions) {
  w.Element("s_audio_head_offset", student.GetUttStartSampleNum());
  w.Element("s_audio_tail_offset",
            int64_t{student.GetNumOfSamples()} - student.GetUttEndSampleNum());
  w.Element("t_number_of_samples", UtteranceSamples(tutor));
  w.Element("s_number_of_samples", UtteranceSamples(student));
  // The phoneme positions relative to each utterance's start, as
  // FormatPhonemePositions gives them.
  WriteValues(w, "t_phoneme_position", GetPhonemeSampleRanges(tutor, positions));
  WriteValues(w, "s_phoneme_position", GetPhonemeSampleRanges(student, positions));
  w.List("t_wave_y", kWavePoints, [&](int k) { return tutor.GetWaveY(k); });
  w.List("s_wave_y", kWavePoints, [&](int k) { return student.GetWaveY(k); });
}

void WriteContours(XmlWriter& w, AlignedAudio& student, AlignedAudio& tutor) {
  w.List("t_pitch_contour", kContourPoints, [&](int k) { return tutor.GetPitchContour(k); });
  w.List("s_pitch_contour", kContourPoints, [&](int k) { return student.GetPitchContour(k); });
  w.List("t_volume_contour", kContourPoints, [&](int k) { return tutor.GetIntensityContour(k); });
  w.List("s_volume_contour", kContourPoints, [&](int k) { return student.GetIntensityContour(k); });
}

// Each syllable's duration in percent of the longest, truncated; all 0 when
// the longest is not above 0.
void WriteTimingPercents(XmlWriter& w, std::string_view tag, AlignedAudio& audio) {
  const int syllables = std::max(audio.GetNumOfSyllables(), 0);
  std::vector<int64_t> durations(syllables);
  for (int i = 0; i < syllables; ++i) durations[i] = audio.GetSyllableDuration(i);
  const int64_t longest =
      durations.empty() ? 0 : *std::max_element(durations.begin(), durations.end());
  w.List(tag, syllables, [&](int i) { return longest > 0 ? durations[i] * 100 / longest : 0; });
}

// Each syllable's intensity in percent of the loudest, truncated toward zero;
// all 0 when the loudest is not above 0.
void WriteVolumePercents(XmlWriter& w, std::string_view tag, AlignedAudio& audio) {
  const int syllables = std::max(audio.GetNumOfSyllables(), 0);
  std::vector<double> intensities(syllables);
  for (int i = 0; i < syllables; ++i) intensities[i] = audio.GetSyllableIntensity(i);
  double loudest = 0.0;
  for (double intensity : intensities) loudest = std::max(loudest, intensity);
  const bool usable = loudest > 0.0 && std::isfinite(loudest);
  w.List(tag, syllables, [&](int i) -> int64_t {
    const double percent = usable ? intensities[i] * 100.0 / loudest : 0.0;
    return std::isfinite(percent) ? static_cast<int64_t>(std::clamp(percent, -1e9, 1e9)) : 0;
  });
}

void WritePercents(XmlWriter& w, AlignedAudio& student, AlignedAudio& tutor) {
  WriteTimingPercents(w, "t_timing_percent", tutor);
  WriteVolumePercents(w, "t_volume_percent", tutor);
  WriteTimingPercents(w, "s_timing_percent", student);
  WriteVolumePercents(w, "s_volume_percent", student);
}

}  // namespace

std::string BuildScoreDetailXml(const GradedTake& student, AlignedAudio& tutor,
                                const PhonemePositions& positions) {
  // About 80 bytes per display phoneme, 48 per syllable and 16 per word,
  // beside the fixed envelopes, contours and statistics.
  XmlWriter w(8192 + 80 * positions.displayPhonemes.size() + 48 * positions.syllableStarts.size() +
              16 * positions.wordStarts.size());
  WriteSentenceInformation(w, student, positions);
  WriteScores(w, student.grading);
  WriteDetailArrays(w, student, positions);
  WriteWaveBlocks(w, student.audio, tutor, positions);
  WriteContours(w, student.audio, tutor);
  WritePercents(w, student.audio, tutor);
  WriteStatistics(w, student, tutor, positions);
  return w.Take();
}

std::string BuildScoreDetailXml(GradedAudio& grading, AlignedAudio& tutor,
                                const PhonemePositions& positions) {
  std::vector<double> probabilities;
  return BuildScoreDetailXml(TakeOf(grading, probabilities), tutor, positions);
}

std::string BuildWaveFullY(std::span<const int16_t> samples) {
  const size_t segment = samples.size() / kWavePoints;
  XmlWriter w(kWavePoints * 6);
  w.StartValues();
  for (size_t k = 0; k < kWavePoints; ++k) {
    int64_t sum = 0;  // a long take overflows 32 bits
    for (size_t i = k * segment; i < (k + 1) * segment; ++i) sum += std::abs(int{samples[i]});
    w.Value(segment > 0 ? sum / static_cast<int64_t>(segment) : 0);
  }
  return w.Take();
}
