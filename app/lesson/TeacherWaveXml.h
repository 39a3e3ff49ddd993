// The TEACHER_WAVE block that RENEW sends the page for a tutor sentence: its
// waveform envelope, sample count, phoneme sample positions and display
// phonemes, as four elements without anything between them.
#pragma once

#include <string>

class AlignedAudio;
struct PhonemePositions;

// "<t_wave_y>..</t_wave_y><t_number_of_samples>..</t_number_of_samples>
// <t_phoneme_position>..</t_phoneme_position><phoneme>..</phoneme>": the
// envelope (FormatWaveY), the whole recording's sample count, the display
// phonemes' sample ranges counted from the start of the recording, and the
// display phonemes, escaped.
std::wstring BuildTeacherWaveXml(AlignedAudio& tutor, const PhonemePositions& positions);

// The utterance's 100 envelope values (GetWaveY of points 0..99) as decimal
// integers separated by single blanks.
std::wstring FormatWaveY(AlignedAudio& utterance);
