// The statistics block that ends every SCORE body: the take summed up by
// category for the page (pronunciation per phoneme, speech rate and needless
// pauses, tones or ending pitch and stress, contrast of the pitch and
// loudness contours). UTF-8 text; element and attribute names are the page's,
// spelling included.
#pragma once

#include <array>
#include <string>

#include "app/lesson/GradedTake.h"
#include "app/lesson/PhonemePositions.h"
#include "app/lesson/XmlWriter.h"
#include "engine/core/AlignedAudio.h"

inline constexpr int kContourPoints = 128;

// <ClientData><Statistics>...</Statistics></ClientData> of a graded take
// against its tutor, with the take's display phonemes and their scores.
std::string BuildStatisticsXml(const GradedTake& student, AlignedAudio& tutor,
                               const PhonemePositions& positions);
void WriteStatistics(XmlWriter& w, const GradedTake& student, AlignedAudio& tutor,
                     const PhonemePositions& positions);

// How much a contour's twelve highest points stand out: 1 - mean / (mean of
// the twelve largest values), in single precision; 1 for a contour whose
// twelve largest values are 0. Negative when every point is below 0.
float ContourContrast(std::array<int, kContourPoints> contour);
