// The limits STARTREC gives a graded take, from the current tutor sentence
// and the longest tutor recording of the exercise (22050 Hz samples):
//   - the longest pause the end-pointer waits through: the longest gap
//     between the tutor's phonemes (at least 0.3 s; -1 without a tutor
//     analysis), plus 200 ms, plus 1 s for every 3 s of tutor beyond 3 s,
//     at most 1200 ms;
//   - the longest take: 1.5 times the tutor, growing to twice for tutors of
//     2 to 2.83 s, within 2.5 s and 20 s, plus 1.5 s when the page offers
//     several candidate sentences.
#pragma once

#include <cstddef>
#include <cstdint>

class AlignedAudio;

// The longest inner gap in ms (the gap after the first phoneme is not
// measured), or -1 when tutor is null.
std::int32_t LongestInnerGapMs(AlignedAudio* tutor);
std::int32_t MaxPauseMs(std::int32_t gapMs, std::int32_t maxTutorSamples);
double MaxTakeSeconds(std::int32_t maxTutorSamples, std::size_t candidateCount);
