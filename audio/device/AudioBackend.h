// Sound streams of the default input and output device, from one of two
// backends: ALSA's "default" PCM (which reaches PulseAudio or PipeWire where
// they run) or the virtual devices of VirtualAudio.h, for tests.
//
// The backend is the installation's setting (SetBackend) or else the
// environment variable PEMU_AUDIO_BACKEND ("alsa" or "virtual"); ALSA when
// neither says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/device/WaveFormat.h"

namespace wavedev {

// Status results of the device layer; 0 is success.
enum Status : int {
  kOk = 0,
  kError = -1,        // a call the device refused
  kBadFormat = -2,    // the device cannot take the format
  kUnavailable = -3,  // the device cannot be opened
  kLost = -4,         // the device went away while open
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Capture from now on; what came before is dropped.
  virtual int Start() = 0;
  // Up to `bytes` (whole frames) into `to`, waiting at most timeoutMs for the
  // first frame: the bytes read, 0 when none came in time, or kLost.
  virtual long Read(uint8_t* to, size_t bytes, int timeoutMs) = 0;
  // Stop capturing and drop what is buffered.
  virtual int Stop() = 0;
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Queue up to `bytes` (whole frames), waiting at most timeoutMs for room:
  // the bytes taken, possibly 0, or kLost.
  virtual long Write(const uint8_t* from, size_t bytes, int timeoutMs) = 0;
  // Frames queued and not yet heard (0 once everything has been played), or
  // kLost. Starts a stream that holds less than its start threshold.
  virtual long Pending() = 0;
  // Silence at once; what is queued is dropped.
  virtual int Stop() = 0;
};

enum class Backend { kAlsa, kVirtual };

void SetBackend(Backend backend);
void ClearBackendSetting();  // back to the environment variable
Backend GetBackend();

// The default device of the chosen backend; null with status set on failure
// (kUnavailable when it cannot be opened, kBadFormat for a format it refuses).
std::unique_ptr<CaptureStream> OpenCapture(const WAVEFORMATEX& format, int& status);
std::unique_ptr<PlaybackStream> OpenPlayback(const WAVEFORMATEX& format, int& status);

// The default input's recording volume (ALSA: the simple mixer's "Capture"
// control) as a value from 0 to max; false when there is no such control.
bool GetCaptureVolume(long& value, long& max);
bool SetCaptureVolume(long value);

}  // namespace wavedev
