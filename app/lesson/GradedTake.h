// The student side of a graded take as the result XML reads it: its
// alignment and prosody, its analysis, its grading, and for each aligned
// phoneme the symbol it sounds most like with that symbol's probability. The
// engine's GradedAudio is all of these at once; tests fill the parts from
// tables.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/core/AlignedAudio.h"
#include "engine/core/StudentAnalysis.h"
#include "engine/grading/GradedAudio.h"
#include "engine/grading/GradingResult.h"

struct GradedTake {
  AlignedAudio& audio;
  StudentAnalysis& analysis;
  const GradingResult& grading;
  std::string_view soundsLike;             // one symbol per aligned phoneme
  std::span<const double> soundsLikeProb;  // one per aligned phoneme

  // The sounds-like symbols of count phonemes from first, and the
  // probability of phoneme i; phonemes past the analysis have none and 0.
  std::string_view SoundsLike(size_t first, size_t count) const {
    return first < soundsLike.size() ? soundsLike.substr(first, count) : std::string_view();
  }
  double SoundsLikeProb(int i) const {
    return i >= 0 && static_cast<size_t>(i) < soundsLikeProb.size() ? soundsLikeProb[i] : 0.0;
  }
};

// The take of a graded utterance; probabilities holds the sounds-like
// probabilities the take points into, and must outlive it.
GradedTake TakeOf(GradedAudio& grading, std::vector<double>& probabilities);
