// A reader for 16-bit PCM WAV files, the input of the MP3 conversion and of
// the sentence-file tool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zwv5 {

struct WavAudio {
  int sampleRate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved when there are two channels
};

enum WavResult : int {
  WAV_OK = 0,
  WAV_ERR_OPEN = -1,    // the file cannot be opened or read
  WAV_ERR_FORMAT = -2,  // not a RIFF/WAVE file of 16-bit PCM, mono or stereo
};

// Chunks are walked with every size checked against the bytes left. A data
// chunk whose size runs past the end (left so by programs writing to a pipe)
// is taken up to the end of the file.
WavResult DecodeWav(std::span<const unsigned char> bytes, WavAudio& audio);
WavResult ReadWavFile(const char* path, WavAudio& audio);  // UTF-8 path

}  // namespace zwv5
