/*
 * Turns a WAV file into an MP3 file with LAME. ConvertWavToMP3 reads the whole input into memory,
 * opens the output and hands both to EncodeMp3, which sets up the encoder, feeds it the samples in
 * chunks, flushes it and then goes back to write the LAME tag at the start. The WAV and MP3 codes
 * don't overlap (-1 and -2, then -3 and -4), so either kind can be returned as a plain int.
 */
#include "platform/zwv5/Mp3Encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/zwv5/ZWV5.h"

namespace zwv5 {
namespace {

constexpr int kFramesPerChunk = 8192;

void Silent(const char*, va_list) {}

struct LameCloser {
  // unique_ptr skips the deleter for a null pointer, so a failed lame_init never reaches
  // lame_close.
  void operator()(lame_global_flags* f) const { lame_close(f); }
};

bool Write(std::FILE* out, const unsigned char* data, int size) {
  // LAME buffers input and may return no bytes for a chunk, so a size of zero counts as success.
  return size <= 0 ||
         std::fwrite(data, 1, static_cast<size_t>(size), out) == static_cast<size_t>(size);
}

}  // namespace

Mp3EncodeResult EncodeMp3(const WavAudio& audio, const Mp3EncodeOptions& options, std::FILE* out) {
  std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
  if (!lame || audio.channels < 1 || audio.channels > 2) return MP3_ERR_ENCODER;
  lame_global_flags* gf = lame.get();
  lame_set_msgf(gf, Silent);
  lame_set_debugf(gf, Silent);
  lame_set_num_channels(gf, audio.channels);
  lame_set_in_samplerate(gf, audio.sampleRate);
  lame_set_mode(gf, audio.channels == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(gf, vbr_default);
  lame_set_VBR_quality(gf, options.vbrQuality);
  lame_set_quality(gf, options.algorithmQuality);
  // Makes LAME reserve the first frame for the tag; the rewrite at the end depends on that space.
  lame_set_bWriteVbrTag(gf, 1);
  if (lame_init_params(gf) < 0) return MP3_ERR_ENCODER;

  // LAME's own bound on the output of one call: 1.25 * frames + 7200.
  std::vector<unsigned char> mp3(kFramesPerChunk * 5 / 4 + 7200);
  const size_t frames = audio.samples.size() / audio.channels;
  for (size_t first = 0; first < frames; first += kFramesPerChunk) {
    const int n = static_cast<int>(std::min<size_t>(kFramesPerChunk, frames - first));
    short* pcm = const_cast<short*>(audio.samples.data() + first * audio.channels);
    // The interleaved call expects left and right pairs, so mono goes through the two-pointer call
    // with the same buffer for both sides.
    const int size =
        audio.channels == 1
            ? lame_encode_buffer(gf, pcm, pcm, n, mp3.data(), static_cast<int>(mp3.size()))
            : lame_encode_buffer_interleaved(gf, pcm, n, mp3.data(), static_cast<int>(mp3.size()));
    if (size < 0) return MP3_ERR_ENCODER;
    if (!Write(out, mp3.data(), size)) return MP3_ERR_WRITE;
  }
  const int size = lame_encode_flush(gf, mp3.data(), static_cast<int>(mp3.size()));
  if (size < 0) return MP3_ERR_ENCODER;
  if (!Write(out, mp3.data(), size)) return MP3_ERR_WRITE;

  const size_t tagSize = lame_get_lametag_frame(gf, mp3.data(), mp3.size());
  if (tagSize > 0 && tagSize <= mp3.size()) {
    if (std::fseek(out, 0, SEEK_SET) != 0 || !Write(out, mp3.data(), static_cast<int>(tagSize))) {
      return MP3_ERR_WRITE;
    }
  }
  return std::fflush(out) == 0 ? MP3_OK : MP3_ERR_WRITE;
}

}  // namespace zwv5

int ConvertWavToMP3(const char* wavPath, const char* mp3Path) {
  if (wavPath == nullptr || mp3Path == nullptr) return zwv5::WAV_ERR_OPEN;
  zwv5::WavAudio audio;
  if (const zwv5::WavResult read = zwv5::ReadWavFile(wavPath, audio); read != zwv5::WAV_OK)
    return read;
  // Opened only after the WAV has been read, because "wb" truncates: bad input leaves an existing
  // MP3 as it was.
  std::FILE* out = std::fopen(mp3Path, "wb");
  if (out == nullptr) return zwv5::MP3_ERR_WRITE;
  zwv5::Mp3EncodeResult result = zwv5::EncodeMp3(audio, zwv5::Mp3EncodeOptions{}, out);
  // Buffered data may fail to reach the disk only here. An earlier error is kept.
  if (std::fclose(out) != 0 && result == zwv5::MP3_OK) result = zwv5::MP3_ERR_WRITE;
  if (result != zwv5::MP3_OK) std::remove(mp3Path);  // no half-written MP3 is left behind
  return result;
}
