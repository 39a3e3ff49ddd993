/*
 * Turns an open MP3 stream into 16-bit mono samples at the requested rate. mpg123 pulls its input
 * through two callbacks over the caller's FILE, and the loop in DecodeMp3 appends its output to
 * samples block by block until the end, an error or the length limit.
 */
#include "platform/zwv5/Mp3Decoder.h"

#include <mpg123.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace zwv5 {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// fread gives 0 both at the end and on failure, while mpg123 expects 0 for the end and -1 for a
// failure. Bytes got before an error are still handed on.
ssize_t ReadFromFile(void* handle, void* buffer, size_t size) {
  auto* file = static_cast<std::FILE*>(handle);
  const size_t got = std::fread(buffer, 1, size, file);
  return got == 0 && std::ferror(file) ? -1 : static_cast<ssize_t>(got);
}

// mpg123 expects the new position, as lseek returns it, but fseeko reports only success or
// failure.
off_t SeekInFile(void* handle, off_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(handle);
  if (fseeko(file, offset, whence) != 0) return -1;
  return ftello(file);
}

struct HandleCloser {
  void operator()(mpg123_handle* h) const {
    // The FILE stays open for the caller, as no cleanup callback is registered with the reader.
    mpg123_close(h);
    mpg123_delete(h);
  }
};

}  // namespace

ZWVErrorType DecodeMp3(std::FILE* file, const Mp3DecodeOptions& options,
                       std::vector<int16_t>& samples) {
  samples.clear();
  if (file == nullptr) return ZWV_ERR_READ;
  InitOnce();
  int error = MPG123_OK;
  std::unique_ptr<mpg123_handle, HandleCloser> h(mpg123_new(nullptr, &error));
  if (!h) return ZWV_ERR_NO_MEMORY;

  // Allow only the one output format; mpg123 then mixes down and resamples.
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
  mpg123_format_none(h.get());
  if (mpg123_format(h.get(), options.sampleRate, MPG123_MONO, MPG123_ENC_SIGNED_16) != MPG123_OK ||
      mpg123_replace_reader_handle(h.get(), ReadFromFile, SeekInFile, nullptr) != MPG123_OK ||
      mpg123_open_handle(h.get(), file) != MPG123_OK) {
    return ZWV_ERR_MP3_DECODE;
  }

  // Counted in samples: 22050 Hz for 1800 seconds gives 39,690,000, about 79 MB.
  const size_t limit = static_cast<size_t>(options.sampleRate) * options.maxSeconds;
  unsigned char buffer[16384];
  for (;;) {
    size_t done = 0;
    const int rc = mpg123_read(h.get(), buffer, sizeof buffer, &done);
    if (rc == MPG123_NEW_FORMAT) {
      long rate;
      int channels, encoding;
      mpg123_getformat(h.get(), &rate, &channels, &encoding);
      if (rate != options.sampleRate || channels != 1 || encoding != MPG123_ENC_SIGNED_16) {
        return ZWV_ERR_MP3_DECODE;
      }
    }
    // Output that comes with a final or failing status is stored before rc ends the loop.
    const size_t count = done / 2;
    // samples.size() never exceeds limit, so the subtraction cannot wrap.
    if (count > limit - samples.size()) {
      samples.clear();
      return ZWV_ERR_TOO_LARGE;
    }
    if (count > 0) {
      const size_t old = samples.size();
      samples.resize(old + count);
      std::memcpy(samples.data() + old, buffer, 2 * count);  // mpg123 writes host order
    }
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) break;  // a broken tail ends the audio
  }
  return samples.empty() ? ZWV_ERR_MP3_DECODE : ZWV_OK;
}

}  // namespace zwv5
