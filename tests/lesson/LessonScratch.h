// A scratch home for one lesson test (see ScratchHome) whose settings name
// the support address, with installed sound effects in the scratch folder
// and a fast loudspeaker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/VirtualAudio.h"
#include "tests/support/ScratchHome.h"

class LessonScratch : public ScratchHome {
 public:
  static constexpr const char* kSupport = "help@lessons.example";

  LessonScratch() {
    env().Set("PEMU_SOUND_EFFECTS_DIR", Path("installed-sfx"));
    WriteSettings(std::string("{\"supportAddress\": \"") + kSupport + "\"}");
    ResetLoudspeaker();
  }
  // Forgets what the virtual loudspeaker has heard; it plays 1000 times
  // faster than real time.
  static void ResetLoudspeaker() {
    wavedev::VirtualAudio::Reset();
    wavedev::VirtualAudio::SetPlaybackPacing(wavedev::VirtualAudio::Pacing::kFast, 1000.0);
  }
  std::string SupportLine() const {
    return std::string("Please email this message to ") + kSupport + "\n";
  }
};

// What the virtual loudspeaker has heard, in order, once at least `samples`
// samples have been heard or the deadline has passed.
inline std::vector<int16_t> HeardAfter(
    size_t samples, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::vector<int16_t> heard;
    for (const auto& sound : wavedev::VirtualAudio::Played()) {
      heard.insert(heard.end(), sound.samples.begin(), sound.samples.end());
    }
    if (heard.size() >= samples || std::chrono::steady_clock::now() > until) return heard;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
