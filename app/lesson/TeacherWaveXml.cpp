#include "app/lesson/TeacherWaveXml.h"

#include "app/lesson/PhonemePositions.h"
#include "engine/core/AlignedAudio.h"
#include "platform/base/Text.h"
#include "platform/text/XmlEscape.h"

std::wstring FormatWaveY(AlignedAudio& utterance) {
  std::wstring values;
  for (int k = 0; k < 100; ++k) {
    if (k > 0) values += L' ';
    values += std::to_wstring(utterance.GetWaveY(k));
  }
  return values;
}

std::wstring BuildTeacherWaveXml(AlignedAudio& tutor, const PhonemePositions& positions) {
  return L"<t_wave_y>" + FormatWaveY(tutor) + L"</t_wave_y><t_number_of_samples>" +
         std::to_wstring(tutor.GetNumOfSamples()) + L"</t_number_of_samples><t_phoneme_position>" +
         pemu::Utf8ToWide(FormatPhonemePositions(tutor, positions, true)) +
         L"</t_phoneme_position><phoneme>" + pemu::XmlEscape(positions.displayPhonemes) +
         L"</phoneme>";
}
