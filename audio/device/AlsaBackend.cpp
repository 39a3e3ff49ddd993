/*
 * Carries PCM between the program and ALSA's default device and reads or sets the default card's
 * capture volume. OpenPcm checks the format and opens a non-blocking stream, which an AlsaCapture
 * or AlsaPlayback then owns and closes. Transfers first ask how many frames can move now; a result
 * of 0 means nothing yet, and errors go through Recover, which either repairs the stream and
 * reports 0 or reports kLost. Volume calls open the mixer afresh through a short-lived
 * CaptureControl.
 */
#include "audio/device/AlsaBackend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/base/Diagnostics.h"

namespace wavedev {

namespace {

constexpr const char* kDevice = "default";
constexpr unsigned kLatencyUs = 100000;  // device buffer: 100 ms
constexpr const char* kCaptureControl = "Capture";

// ALSA reports its own failures on stderr; ours are status results, and a
// machine without a sound card would otherwise print on every open.
void QuietErrors(const char*, int, const char*, int, const char*, ...) {}

void InstallQuietErrors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietErrors); });
}

// Errors after which the stream cannot go on.
bool IsLoss(long err) { return err == -ENODEV || err == -EBADFD || err == -EIO || err == -ENXIO; }

snd_pcm_t* OpenPcm(snd_pcm_stream_t direction, const WAVEFORMATEX& format, int& status) {
  InstallQuietErrors();
  // The block align later serves as the divisor from bytes to frames, so it must be exactly two
  // bytes per channel: 2 for mono, 4 for stereo.
  if (format.wFormatTag != WAVE_FORMAT_PCM || format.wBitsPerSample != 16 || format.nChannels == 0 ||
      format.nBlockAlign != 2 * format.nChannels) {
    status = kBadFormat;
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a transfer that finds no room or no sound returns -EAGAIN instead of holding
  // up the polling thread.
  if (snd_pcm_open(&pcm, kDevice, direction, SND_PCM_NONBLOCK) < 0) {
    status = kUnavailable;
    return nullptr;
  }
  // The 1 lets ALSA resample, so a rate the card itself lacks can still be opened. At 22050 Hz the
  // 100 ms asked for are 2205 frames.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                         format.nSamplesPerSec, 1, kLatencyUs) < 0) {
    // No stream object owns the handle yet, so it is closed here.
    snd_pcm_close(pcm);
    status = kBadFormat;
    return nullptr;
  }
  status = kOk;
  return pcm;
}

// Frames the stream can transfer now, at most `wanted`, after waiting up to
// timeoutMs when none can; or a negative ALSA error. Never more than the
// device holds: ALSA's file plugin refuses larger transfers.
snd_pcm_sframes_t TransferableFrames(snd_pcm_t* pcm, snd_pcm_uframes_t wanted, int timeoutMs) {
  snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
  if (avail == 0) {
    // The result can be ignored: an error or a timeout shows in the second query.
    snd_pcm_wait(pcm, timeoutMs);
    avail = snd_pcm_avail_update(pcm);
  }
  if (avail < 0) return avail;
  // avail is not negative here, so comparing it as unsigned is sound.
  return static_cast<snd_pcm_sframes_t>(std::min<snd_pcm_uframes_t>(wanted, avail));
}

class AlsaCapture : public CaptureStream {
 public:
  AlsaCapture(snd_pcm_t* pcm, unsigned frameBytes) : m_pcm(pcm), m_frameBytes(frameBytes) {}
  ~AlsaCapture() override { snd_pcm_close(m_pcm); }

  int Start() override {
    // Dropping first brings a stream that is still running or has overrun to a stop, from which it
    // can be prepared and started again.
    snd_pcm_drop(m_pcm);
    const int err = snd_pcm_prepare(m_pcm);
    if (err < 0) return IsLoss(err) ? kLost : kError;
    return snd_pcm_start(m_pcm) < 0 ? kError : kOk;
  }

  long Read(uint8_t* to, size_t bytes, int timeoutMs) override {
    // The division rounds down, so with 2-byte frames 4411 bytes ask for 2205 frames and a single
    // byte asks for none.
    const snd_pcm_sframes_t frames = TransferableFrames(m_pcm, bytes / m_frameBytes, timeoutMs);
    if (frames < 0) return Recover(frames);
    if (frames == 0) return 0;
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, to, frames);
    if (got == -EAGAIN) return 0;
    if (got < 0) return Recover(got);
    return static_cast<long>(got) * m_frameBytes;
  }

  int Stop() override { return snd_pcm_drop(m_pcm) < 0 ? kError : kOk; }

 private:
  // An overrun loses sound but not the device: say so, restart and go on.
  long Recover(long err) {
    if (err == -EPIPE) pemu::DiagError() << "Audio input overrun: recorded sound was lost\n";
    if (IsLoss(err) || snd_pcm_recover(m_pcm, static_cast<int>(err), 1) < 0) return kLost;
    // snd_pcm_recover only prepares the stream after an overrun; without this start no more sound
    // would come in.
    snd_pcm_start(m_pcm);
    return 0;
  }

  snd_pcm_t* m_pcm;
  unsigned m_frameBytes;
};

class AlsaPlayback : public PlaybackStream {
 public:
  AlsaPlayback(snd_pcm_t* pcm, unsigned frameBytes) : m_pcm(pcm), m_frameBytes(frameBytes) {
    snd_pcm_uframes_t period = 0;
    // ALSA may grant a buffer of another size than asked for, and Pending needs the real one.
    snd_pcm_get_params(m_pcm, &m_bufferFrames, &period);
  }
  ~AlsaPlayback() override {
    snd_pcm_drop(m_pcm);
    snd_pcm_close(m_pcm);
  }

  long Write(const uint8_t* from, size_t bytes, int timeoutMs) override {
    const snd_pcm_sframes_t frames = TransferableFrames(m_pcm, bytes / m_frameBytes, timeoutMs);
    if (frames < 0) return Recover(frames);
    if (frames == 0) return 0;
    const snd_pcm_sframes_t put = snd_pcm_writei(m_pcm, from, frames);
    if (put == -EAGAIN) return 0;
    if (put < 0) return Recover(put);
    return static_cast<long>(put) * m_frameBytes;
  }

  // Frames still to be played, found as the buffer size less the free space: 2205 frames with 1205
  // free leave 1000. Also starts short sounds and clears an underrun, so it has to be called while
  // sound is queued.
  long Pending() override {
    switch (snd_pcm_state(m_pcm)) {
      case SND_PCM_STATE_XRUN:  // ran dry: everything queued has been played
        // Prepares the stream again so that it accepts the next write.
        snd_pcm_prepare(m_pcm);
        return 0;
      case SND_PCM_STATE_DISCONNECTED: return kLost;
      default: break;
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
    if (avail < 0) return Recover(avail);
    const long queued = static_cast<long>(m_bufferFrames) - static_cast<long>(avail);
    // ALSA starts by itself only once enough frames are queued; a sound shorter than that would
    // otherwise wait forever.
    if (queued > 0 && snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(m_pcm);
    // Near an underrun the free space can exceed the buffer size, which would make the difference
    // negative.
    return std::max(queued, 0L);
  }

  int Stop() override {
    const int err = snd_pcm_drop(m_pcm);
    // A dropped stream takes no writes until it is prepared again.
    snd_pcm_prepare(m_pcm);
    return err < 0 ? kError : kOk;
  }

 private:
  long Recover(long err) {
    // Unlike capture there is no start here: the stream starts again once new frames are written.
    if (IsLoss(err) || snd_pcm_recover(m_pcm, static_cast<int>(err), 1) < 0) return kLost;
    return 0;
  }

  snd_pcm_t* m_pcm;
  unsigned m_frameBytes;
  snd_pcm_uframes_t m_bufferFrames = 0;
};

// The default card's "Capture" control, opened for one query or change.
class CaptureControl {
 public:
  // Any step that fails leaves m_elem null, which makes Get and Set answer false.
  CaptureControl() {
    InstallQuietErrors();
    if (snd_mixer_open(&m_mixer, 0) < 0) return;
    if (snd_mixer_attach(m_mixer, kDevice) < 0 || snd_mixer_selem_register(m_mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(m_mixer) < 0) {
      return;
    }
    snd_mixer_selem_id_t* id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, kCaptureControl);
    m_elem = snd_mixer_find_selem(m_mixer, id);
    // A control without a capture volume, or with an empty range, is treated as absent.
    if (m_elem && (!snd_mixer_selem_has_capture_volume(m_elem) ||
                   snd_mixer_selem_get_capture_volume_range(m_elem, &m_min, &m_max) < 0 || m_max <= m_min)) {
      m_elem = nullptr;
    }
  }
  ~CaptureControl() {
    if (m_mixer) snd_mixer_close(m_mixer);
  }

  bool Get(long& value, long& max) const {
    long raw = 0;
    if (!m_elem || snd_mixer_selem_get_capture_volume(m_elem, SND_MIXER_SCHN_FRONT_LEFT, &raw) < 0) return false;
    // Callers see a range from 0: with a raw range of -10 to 30, a raw 5 is reported as 15 of 40.
    value = raw - m_min;
    max = m_max - m_min;
    return true;
  }
  bool Set(long value) const {
    // The way back, cut to the range first: in that example 50 becomes 40 and is set as raw 30.
    return m_elem && snd_mixer_selem_set_capture_volume_all(m_elem, m_min + std::clamp(value, 0L, m_max - m_min)) >= 0;
  }

 private:
  snd_mixer_t* m_mixer = nullptr;
  snd_mixer_elem_t* m_elem = nullptr;
  long m_min = 0;
  long m_max = 0;
};

}  // namespace

std::unique_ptr<CaptureStream> OpenAlsaCapture(const WAVEFORMATEX& format, int& status) {
  snd_pcm_t* pcm = OpenPcm(SND_PCM_STREAM_CAPTURE, format, status);
  if (!pcm) return nullptr;
  return std::make_unique<AlsaCapture>(pcm, format.nBlockAlign);
}

std::unique_ptr<PlaybackStream> OpenAlsaPlayback(const WAVEFORMATEX& format, int& status) {
  snd_pcm_t* pcm = OpenPcm(SND_PCM_STREAM_PLAYBACK, format, status);
  if (!pcm) return nullptr;
  return std::make_unique<AlsaPlayback>(pcm, format.nBlockAlign);
}

// The temporary lives until the call has returned its result, then its destructor closes the
// mixer.
bool GetAlsaCaptureVolume(long& value, long& max) { return CaptureControl().Get(value, max); }

bool SetAlsaCaptureVolume(long value) { return CaptureControl().Set(value); }

}  // namespace wavedev
