// The ZWV5 stand-in's WAV reader, which walks a file's chunks: the input of
// the MP3 conversion and of the sentence-file tool.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/zwv5/WavFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zwv5::WavAudio audio;
  if (zwv5::DecodeWav(std::span<const unsigned char>(data, size), audio) != zwv5::WAV_OK) return 0;
  // What it gives is whole frames of the channels it names.
  if (audio.channels < 1 || audio.channels > 2 || audio.sampleRate <= 0 ||
      audio.samples.size() % audio.channels != 0) {
    __builtin_trap();
  }
  return 0;
}
