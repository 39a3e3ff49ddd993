// MP3 encoding through LAME.
#pragma once

#include <cstdio>

#include "platform/zwv5/WavFile.h"

namespace zwv5 {

struct Mp3EncodeOptions {
  // LAME's variable bit rate quality, 0 (best) to 9; 4 keeps speech clear at
  // about 48 kbit/s for 22050 Hz mono.
  float vbrQuality = 4.0f;
  // LAME's algorithm quality, 0 (slowest) to 9; 5 is LAME's own default.
  int algorithmQuality = 5;
};

enum Mp3EncodeResult : int {
  MP3_OK = 0,
  MP3_ERR_ENCODER = -3,  // the encoder refused the input format or failed
  MP3_ERR_WRITE = -4,    // the output cannot be written
};

// Encodes the audio to `out`, which must be seekable: the LAME tag (length,
// encoder delay and padding, for gapless decoding) is written over the first
// frame at the end.
Mp3EncodeResult EncodeMp3(const WavAudio& audio, const Mp3EncodeOptions& options, std::FILE* out);

}  // namespace zwv5
