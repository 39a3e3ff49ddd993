// The system's one sample rate: every capture, playback, file and analysis is
// 16-bit mono at this many samples per second.
#pragma once

namespace pemu {

inline constexpr int kSampleRate = 22050;

}  // namespace pemu
