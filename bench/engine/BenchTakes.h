// Recordings for the engine benchmarks, made with the synthetic sounds of the
// engine tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/SyntheticTakes.h"

namespace bench {

// 21.5 s (the longest take the recorder makes) of speech-like sounds with
// pauses.
inline std::vector<int16_t> LongTake() {
  std::vector<synthetic::Segment> segments;
  const std::string sounds = "sA-mi{nS-uEf-An";
  double seconds = 0.0;
  for (int i = 0; seconds < 21.5; ++i) {
    const char c = sounds[i % sounds.size()];
    const double length = c == '-' ? 0.2 : 0.08 + 0.01 * (i % 5);
    segments.push_back({c, std::min(length, 21.5 - seconds)});
    seconds += length;
  }
  return synthetic::MakeTake(segments, 11).samples;
}

}  // namespace bench
