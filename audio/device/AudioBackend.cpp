/*
 * Sends each open or volume request to either the ALSA or the virtual implementation, as
 * GetBackend decides at that moment. The choice is made afresh on every call, so a changed setting
 * affects later opens and volume calls, while a stream already open stays with the backend that
 * made it.
 */
#include "audio/device/AudioBackend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "audio/device/AlsaBackend.h"
#include "audio/device/VirtualAudio.h"

namespace wavedev {

namespace {

// Has a third state beside the two backends, so that "not set" can be told from a deliberate
// choice of ALSA.
enum Setting : int { kFromEnvironment, kSetAlsa, kSetVirtual };
std::atomic<int> g_setting{kFromEnvironment};

}  // namespace

void SetBackend(Backend backend) { g_setting = backend == Backend::kVirtual ? kSetVirtual : kSetAlsa; }

void ClearBackendSetting() { g_setting = kFromEnvironment; }

Backend GetBackend() {
  switch (g_setting.load()) {
    case kSetAlsa: return Backend::kAlsa;
    case kSetVirtual: return Backend::kVirtual;
  }
  // Reached only for kFromEnvironment. The match is exact: "Virtual" or an unset variable gives
  // ALSA.
  const char* env = std::getenv("PEMU_AUDIO_BACKEND");
  return env && std::strcmp(env, "virtual") == 0 ? Backend::kVirtual : Backend::kAlsa;
}

std::unique_ptr<CaptureStream> OpenCapture(const WAVEFORMATEX& format, int& status) {
  return GetBackend() == Backend::kVirtual ? VirtualAudio::OpenCapture(format, status)
                                           : OpenAlsaCapture(format, status);
}

std::unique_ptr<PlaybackStream> OpenPlayback(const WAVEFORMATEX& format, int& status) {
  return GetBackend() == Backend::kVirtual ? VirtualAudio::OpenPlayback(format, status)
                                           : OpenAlsaPlayback(format, status);
}

bool GetCaptureVolume(long& value, long& max) {
  return GetBackend() == Backend::kVirtual ? VirtualAudio::GetCaptureVolume(value, max)
                                           : GetAlsaCaptureVolume(value, max);
}

bool SetCaptureVolume(long value) {
  return GetBackend() == Backend::kVirtual ? VirtualAudio::SetCaptureVolume(value)
                                           : SetAlsaCaptureVolume(value);
}

}  // namespace wavedev
