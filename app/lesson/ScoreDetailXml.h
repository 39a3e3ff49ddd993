// The body of the SCORE reply: a flat run of elements describing a graded
// take and its tutor (sentence, the five scores, per-word, per-syllable and
// per-phoneme lists, both utterances' extents, envelopes, contours, relative
// durations and loudness) and the statistics block. The page reads the
// elements by tag name.
//
//   PhonemePositions positions = BuildPhonemePositions(grading, detailed);
//   positions.displayScores = ...;            // one per display phoneme
//   std::string body = BuildScoreDetailXml(grading, *tutor, positions);
//
// Every text is UTF-8 and escaped; numbers do not depend on the process
// locale.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/lesson/GradedTake.h"
#include "app/lesson/PhonemePositions.h"
#include "engine/core/AlignedAudio.h"
#include "engine/grading/GradedAudio.h"

std::string BuildScoreDetailXml(const GradedTake& student, AlignedAudio& tutor,
                                const PhonemePositions& positions);
std::string BuildScoreDetailXml(GradedAudio& grading, AlignedAudio& tutor,
                                const PhonemePositions& positions);

// The envelope of a whole recording: for each of 100 equal segments the mean
// absolute sample value, blank-separated; all 0 below 100 samples. Samples
// past the last whole segment are not used.
std::string BuildWaveFullY(std::span<const int16_t> samples);
