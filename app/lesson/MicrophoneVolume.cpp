#include "app/lesson/MicrophoneVolume.h"

#include <algorithm>

#include "audio/device/AudioBackend.h"

long NextMicrophoneVolume(long value, long max, bool increase) {
  const int current = static_cast<int>(static_cast<float>(value) * 100.0f / static_cast<float>(max));
  const int next = increase ? std::min(current + 2, 100) : std::max(current - 1, 30);
  long target = static_cast<long>(static_cast<float>(next) / 100.0f * static_cast<float>(max));
  // On a control of few steps two percent can round to no change at all.
  if (increase && next > current && target <= value) target = std::min(value + 1, max);
  return target;
}

void AdjustMicrophoneVolume(bool increase) {
  long value = 0, max = 0;
  if (!wavedev::GetCaptureVolume(value, max) || max <= 0) return;
  wavedev::SetCaptureVolume(NextMicrophoneVolume(value, max, increase));
}
