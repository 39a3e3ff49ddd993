// The TEACHER_WAVE block over table-filled tutors: its four elements, the
// absolute phoneme positions and the escaping of display codes.
#include <gtest/gtest.h>

#include "app/lesson/PhonemePositions.h"
#include "app/lesson/TeacherWaveXml.h"
#include "platform/base/Text.h"
#include "tests/engine/FakeAlignedAudio.h"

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

struct BlockCase {
  const char* name;
  LanguageType language;
  const char* phonemes;  // one syllable
  const char* positions;
  const char* displayed;
};

TEST(TeacherWaveXmlTest, ConvertedCodesAreOneDisplayPhonemeAndAngleBracketsAreEscaped) {
  const BlockCase cases[] = {
      {"Mandarin final Uan shown as <", Mandarin, "kUan", "500 1500 1500 4500", "k&lt;"},
      {"English diphthong AI shown as Y", English, "nAIs", "500 1500 1500 3500 3500 4500", "nYs"},
  };
  for (const BlockCase& c : cases) {
    FakeAlignedAudio tutor = Tutor(c.language, c.phonemes, {0});
    EXPECT_EQ(Block(tutor), WaveY() + "<t_number_of_samples>30000</t_number_of_samples>" +
                                "<t_phoneme_position>" + c.positions +
                                "</t_phoneme_position><phoneme>" + c.displayed + "</phoneme>")
        << c.name;
  }
}

}  // namespace
