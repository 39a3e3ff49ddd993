/*
 * Opens the sound device and plays a range of a sample buffer at a chosen speed. PlayWaveBuffer
 * checks the speed, clamps the range, has FillWave prepare the wave, scales the range to match,
 * and then opens the player and hands both over. The process-wide flag g_speakerUntried limits
 * InitWaveOut's check to one caller until RearmSpeakerCheck sets it again.
 */
#include "app/lesson/WavePlayback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "audio/AdjustSpeed.h"
#include "audio/Wave.h"
#include "audio/WaveOut.h"
#include "platform/notifier/Notifier.h"
#include "platform/soundsettings/SoundSettings.h"
#include "platform/base/SampleRate.h"

namespace {


// Set until the first player of the process has tried the speaker.
std::atomic<bool> g_speakerUntried{true};

void ShowSpeakerMessage() {
  pemu::ShowMessageBox(
      {.text = "Failed to detect your speaker. \nPlease click 'OK' to change the speaker settings.",
       .icon = pemu::BoxIcon::kError});
  pemu::OpenSoundSettings(pemu::SoundSettingsPage::kPlayback);
}

bool IsPlayableSpeed(float speed) {
  return std::isfinite(speed) && speed >= kMinPlaybackSpeed && speed <= kMaxPlaybackSpeed;
}

// The sound to play: the samples as they are, or changed in speed. A speed
// change that fails leaves the samples as they are.
void FillWave(CWave& wave, const short* samples, unsigned count, float speed) {
  if (speed != 1.0f && count > 0) {
    size_t changedCount = 0;
    std::unique_ptr<short[]> changed(AdjustSpeed(samples, count, pemu::kSampleRate, speed, changedCount));
    if (changed) {
      wave.SetBuffer(reinterpret_cast<BYTE*>(changed.get()), changedCount * sizeof(short), true);
      return;
    }
  }
  wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<short*>(samples)),
                 size_t{count} * sizeof(short), true);
}

}  // namespace

void InitWaveOut(CWaveOut& player) {
  // exchange reads and clears the flag in one step, so of several threads making players just one
  // tries the device; later calls stop at the first operand and open nothing.
  if (g_speakerUntried.exchange(false) && player.Open() != 0) ShowSpeakerMessage();
}

void RearmSpeakerCheck() { g_speakerUntried = true; }

int PlayWaveBuffer(CWaveOut* player, const short* samples, unsigned count, int firstSample,
                   int endSample, float speed) {
  if (!IsPlayableSpeed(speed)) return -1;
  const int64_t last = count;
  int64_t first = std::clamp<int64_t>(firstSample, 0, last);
  int64_t end = std::clamp<int64_t>(endSample, 0, last);

  CWave wave;
  FillWave(wave, samples, count, speed);
  if (speed != 1.0f) {
    // Positions shrink as speed grows: 22050..44100 at speed 2 becomes 11025..22050.
    first = static_cast<int64_t>(static_cast<float>(first) / speed);
    end = static_cast<int64_t>(static_cast<float>(end) / speed);
  }
  if (player->Open() != 0) {
    ShowSpeakerMessage();
    return -3;
  }
  const auto device = [](int64_t sample) {
    // At speed 0.25 the bounds grow fourfold and can pass 32 bits, hence the cap.
    return static_cast<DWORD>(std::min<int64_t>(sample, UINT32_MAX));
  };
  if (!player->Play(wave, device(first), device(end))) return -1;
  if (end <= first) return 0;
  // Multiplied in 64 bits before dividing: 11025 samples give 11025000 / 22050 = 500 ms.
  return static_cast<int>((end - first) * 1000 / pemu::kSampleRate);
}
