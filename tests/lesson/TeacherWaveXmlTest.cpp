// The TEACHER_WAVE block over table-filled tutors: its four elements, the
// absolute phoneme positions and the escaping of display codes.
#include <gtest/gtest.h>

#include "FakeAlignedAudio.h"
#include "PhonemePositions.h"
#include "TeacherWaveXml.h"
#include "Text.h"

namespace {

// One syllable per word; phonemes of 1000 samples from sample 500 on.
FakeAlignedAudio Tutor(LanguageType language, std::string phonemes,
                       std::vector<int> syllableStarts) {
  FakeAlignedAudio a;
  a.language = language;
  a.numSamples = 30000;
  a.phonemes = std::move(phonemes);
  for (size_t i = 0; i < a.phonemes.size(); ++i) {
    a.phonemeStart.push_back(500 + 1000 * static_cast<int>(i));
    a.phonemeEnd.push_back(1500 + 1000 * static_cast<int>(i));
  }
  a.syllableStart = syllableStarts;
  a.wordStart = syllableStarts;
  for (int k = 0; k < 100; ++k) a.waveY[k] = k * 300;
  return a;
}

std::string Block(FakeAlignedAudio& tutor) {
  return pemu::WideToUtf8(BuildTeacherWaveXml(tutor, BuildPhonemePositions(tutor, false)));
}

std::string WaveY() {
  std::string values;
  for (int k = 0; k < 100; ++k) values += (k ? " " : "") + std::to_string(k * 300);
  return "<t_wave_y>" + values + "</t_wave_y>";
}

TEST(TeacherWaveXmlTest, AMandarinFinalShownAsAnAngleBracketIsEscaped) {
  FakeAlignedAudio tutor = Tutor(Mandarin, "kUan", {0});  // "Uan" is shown as '<'
  EXPECT_EQ(Block(tutor), WaveY() +
                              "<t_number_of_samples>30000</t_number_of_samples>"
                              "<t_phoneme_position>500 1500 1500 4500</t_phoneme_position>"
                              "<phoneme>k&lt;</phoneme>");
}

TEST(TeacherWaveXmlTest, AnEnglishDiphthongIsOneDisplayPhoneme) {
  FakeAlignedAudio tutor = Tutor(English, "nAIs", {0});  // "AI" is shown as 'Y'
  EXPECT_EQ(Block(tutor), WaveY() +
                              "<t_number_of_samples>30000</t_number_of_samples>"
                              "<t_phoneme_position>500 1500 1500 3500 3500 4500"
                              "</t_phoneme_position><phoneme>nYs</phoneme>");
}

}  // namespace
