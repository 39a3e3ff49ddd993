// The virtual backend: a microphone that plays back a given sound and a
// loudspeaker that records what it is given, for tests of everything that
// records or plays. Select it with SetBackend(Backend::kVirtual) or
// PEMU_AUDIO_BACKEND=virtual; configure it through the static functions
// below, which act on the one process-wide virtual device pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/AudioBackend.h"

namespace wavedev {

class VirtualAudio {
 public:
  enum class Pacing {
    kRealTime,  // one second of sound per second
    kFast,      // speedUp times real time
    kStep,      // capture: only what Step() releases; playback: as kFast
  };

  struct CaptureSource {
    std::vector<int16_t> samples;  // what the microphone hears; silence after it
    Pacing pacing = Pacing::kRealTime;
    double speedUp = 1.0;
    // The device goes away once this many samples have been delivered.
    size_t loseAfter = std::numeric_limits<size_t>::max();
  };

  // A stretch of sound the loudspeaker played without a Stop in between;
  // seconds counted from Reset.
  struct PlayedSound {
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::vector<int16_t> samples;
  };

  // Silence in real time, both devices present, nothing played.
  static void Reset();
  static void SetCapture(CaptureSource source);
  // A 16-bit mono WAV file as the source; false when it cannot be read.
  static bool SetCaptureFromWav(const std::wstring& path, Pacing pacing, double speedUp = 1.0);
  static void Step(size_t samples);    // kStep: release this many more samples
  static void SetStalled(bool stalled);  // deliver nothing while set
  static void LoseCapture();           // open capture streams fail from now on
  static void RefuseOpen(bool capture, bool playback);
  static void SetPlaybackPacing(Pacing pacing, double speedUp = 1.0);
  static size_t CaptureDelivered();  // samples read from the microphone since Reset
  static std::vector<PlayedSound> Played();
  static void SetCaptureVolumeControl(bool present, long value, long max);

  // The backend's entry points (see AudioBackend.h).
  static std::unique_ptr<CaptureStream> OpenCapture(const WAVEFORMATEX& format, int& status);
  static std::unique_ptr<PlaybackStream> OpenPlayback(const WAVEFORMATEX& format, int& status);
  static bool GetCaptureVolume(long& value, long& max);
  static bool SetCaptureVolume(long value);
};

}  // namespace wavedev
