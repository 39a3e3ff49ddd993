// The ALSA backend: the "default" PCM, opened non-blocking, 16-bit
// little-endian interleaved, with ALSA's soft resampling to the format's rate.
// ALSA_CONFIG_PATH may name another configuration (the tests use one whose
// PCMs read and write files).
#pragma once

#include <memory>

#include "audio/device/AudioBackend.h"

namespace wavedev {

std::unique_ptr<CaptureStream> OpenAlsaCapture(const WAVEFORMATEX& format, int& status);
std::unique_ptr<PlaybackStream> OpenAlsaPlayback(const WAVEFORMATEX& format, int& status);
bool GetAlsaCaptureVolume(long& value, long& max);
bool SetAlsaCaptureVolume(long value);

}  // namespace wavedev
