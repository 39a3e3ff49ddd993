// MP3 decoding through libmpg123, always to 16-bit mono at 22050 Hz: stereo
// is mixed down and other rates are resampled by mpg123 itself (2:1 and 4:1
// downsampling, its N-to-M resampler otherwise). Encoder delay and padding
// are removed where the file's LAME tag gives them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/base/SampleRate.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace zwv5 {

struct Mp3DecodeOptions {
  long sampleRate = pemu::kSampleRate;
  // Decoding stops with ZWV_ERR_TOO_LARGE beyond this length (30 minutes),
  // so a small file of a very low bit rate cannot exhaust memory.
  long maxSeconds = 30 * 60;
};

// Reads from the file's current position through the file's own stream.
// Returns ZWV_OK with at least one sample, ZWV_ERR_MP3_DECODE when no audio
// can be decoded, or ZWV_ERR_TOO_LARGE.
ZWVErrorType DecodeMp3(std::FILE* file, const Mp3DecodeOptions& options,
                       std::vector<int16_t>& samples);

}  // namespace zwv5
