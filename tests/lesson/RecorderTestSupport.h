// Helpers of the recorder, end-pointing and preference-file tests: a private
// cache folder and sound-settings stand-in per test, the preference file,
// hand-filled buffer queues, synthetic sound and the spoken fixture.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/GuardedBufferVector.h"
#include "audio/Wave.h"
#include "platform/base/SampleRate.h"
#include "tests/support/FinishesWithin.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScratchHomeTest.h"
#include "tests/support/TestSound.h"

namespace rectest {

constexpr int kRate = pemu::kSampleRate;
constexpr size_t kBufferSamples = 2048;  // the recorder's 4096-byte buffers

// Polls pred every millisecond for at most limit.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A test of its own in a scratch home, with the preference file at hand.
class LessonAudioTest : public ScratchHomeTest {
 protected:
  std::string UserPrefPath() const { return CacheFolder() + "userpref.json"; }
  std::string UserPrefText() const { return ScratchFolder::ReadText(UserPrefPath()); }
  void WriteUserPrefText(const std::string& text) {
    std::filesystem::create_directories(CacheFolder());
    ScratchFolder::WriteText(UserPrefPath(), text);
  }
  // Gain 1 and levels that keep the end-pointer waiting for speech.
  void WriteLevels(double signal = 10000.0, double noise = 100.0) {
    WriteUserPrefText("{\"AutoRecBgNoiseLevel\":" + std::to_string(noise) + ",\"AutoRecSignalLevel\":" +
                  std::to_string(signal) + ",\"PreScaleNormalize\":1.0}");
  }
  int SettingsStarts(int atLeast = 0) const { return home_.SoundSettingsStarts(atLeast); }
};

// A complete queue holding samples in the recorder's buffer size; nothing is
// recycled until a reader raises its end.
inline std::unique_ptr<CGuardedBufferVector> MakeQueue(const std::vector<short>& samples,
                                                       size_t perBuffer = kBufferSamples) {
  auto queue = std::make_unique<CGuardedBufferVector>();
  queue->ResetRecyleCounters();
  for (size_t at = 0; at < samples.size(); at += perBuffer) {
    const size_t n = std::min(perBuffer, samples.size() - at);
    auto* buffer = new CWaveBuffer;
    buffer->CopyBuffer(reinterpret_cast<const BYTE*>(samples.data() + at), static_cast<DWORD>(2 * n));
    queue->AddTail(buffer);
  }
  queue->SetNoMoreBufferToAdd(true);
  return queue;
}

inline std::vector<short> LoadWav(const std::string& path) {
  CWave wave;
  wave.Load(std::wstring(path.begin(), path.end()));
  std::vector<short> samples(wave.GetNumOfSamples() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), wave.GetBuffer(), 2 * samples.size());
  return samples;
}

// Where the first and last audible samples of the clean speech lie.
struct SpokenTake {
  std::vector<short> mixed;  // lead, speech, tail and a faint noise floor
  size_t onset = 0;          // first audible sample of the speech
  size_t end = 0;            // last audible sample
};

// A spoken sentence of more than two seconds (espeak-ng), trimmed of its own
// silence, with leadSeconds before it and tailSeconds after it, mixed with a
// faint noise floor that is the same on every run.
inline SpokenTake Speak(const std::string& folder, double leadSeconds, double tailSeconds) {
  const std::string raw = folder + "raw.wav", trimmed = folder + "speech.wav";
  const std::string clean = folder + "clean.wav", noise = folder + "noise.wav", mixed = folder + "mixed.wav";
  SpokenTake take;
  if (!RunProgram({"espeak-ng", "-v", "en", "-w", raw,
                   "I would like to visit my grandmother in the city tomorrow."}) ||
      !RunProgram({"sox", raw, trimmed, "silence", "1", "0.005", "0.5%", "reverse", "silence", "1",
                   "0.005", "0.5%", "reverse"}) ||
      !RunProgram({"sox", trimmed, clean, "pad", std::to_string(leadSeconds), std::to_string(tailSeconds)}) ||
      !RunProgram({"sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", noise, "synth", "30",
                   "whitenoise", "vol", "0.005"}) ||
      !RunProgram({"sox", "-R", "-m", "-v", "1", clean, "-v", "1", noise, mixed})) {
    ADD_FAILURE() << "espeak-ng or sox failed";
    return take;
  }
  const std::vector<short> speech = LoadWav(clean);
  take.mixed = LoadWav(mixed);
  take.mixed.resize(speech.size());  // the noise is longer
  constexpr int kAudible = 300;      // about 1 % of full scale
  bool found = false;
  for (size_t i = 0; i < speech.size(); ++i) {
    if (std::abs(speech[i]) <= kAudible) continue;
    if (!found) take.onset = i;
    found = true;
    take.end = i;
  }
  return take;
}

// The level below which `percent` of the 220-sample frames lie, as the
// calibration measures them.
inline double FrameLevel(const std::vector<short>& s, double percent) {
  std::vector<double> levels;
  for (size_t i = 0; i + 220 <= s.size(); i += 220) {
    double sum = 0;
    for (size_t k = i; k < i + 220; ++k) sum += static_cast<double>(s[k]) * s[k];
    levels.push_back(std::sqrt(sum / 220));
  }
  std::sort(levels.begin(), levels.end());
  return levels.empty() ? 0.0 : levels[static_cast<size_t>(levels.size() * percent / 100)];
}

// Quiet noise 2 s before, under and 2 s after a take, as a microphone in a
// quiet room hears it.
inline std::vector<int16_t> InQuietRoom(const std::vector<int16_t>& speech) {
  std::vector<int16_t> samples;
  uint32_t state = 12345;
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int16_t>(static_cast<int>(state >> 24) % 61 - 30);
  };
  for (int i = 0; i < 2 * 22050; ++i) samples.push_back(noise());
  for (int16_t s : speech) samples.push_back(static_cast<int16_t>(std::clamp(s + noise(), -32768, 32767)));
  for (int i = 0; i < 2 * 22050; ++i) samples.push_back(noise());
  return samples;
}

}  // namespace rectest
