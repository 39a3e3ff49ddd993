// A scratch home for one lesson test: HOME and XDG_CACHE_HOME in a scratch
// folder (so the cache folder is <scratch>/cache/Pemu10/), the virtual audio
// backend with nothing refused and fast playback, a settings file naming the
// support address, and a notifier that records every box.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/AudioBackend.h"
#include "audio/device/VirtualAudio.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

class LessonScratch {
 public:
  static constexpr const char* kSupport = "help@lessons.example";

  LessonScratch() {
    env_.Set("HOME", folder_.path());
    env_.Set("XDG_CACHE_HOME", folder_.Path("cache"));
    env_.Set("PEMU_SOUND_EFFECTS_DIR", folder_.Path("installed-sfx"));
    ScratchFolder::WriteText(folder_.Path("settings.json"),
                             std::string("{\"supportAddress\": \"") + kSupport + "\"}");
    env_.Set("PEMU_SETTINGS", folder_.Path("settings.json"));
    pemu::Settings::Reload();
    wavedev::SetBackend(wavedev::Backend::kVirtual);
    ResetLoudspeaker();
  }
  // Forgets what the virtual loudspeaker has heard; it plays 1000 times
  // faster than real time.
  static void ResetLoudspeaker() {
    wavedev::VirtualAudio::Reset();
    wavedev::VirtualAudio::SetPlaybackPacing(wavedev::VirtualAudio::Pacing::kFast, 1000.0);
  }
  ~LessonScratch() {
    wavedev::VirtualAudio::Reset();
    wavedev::ClearBackendSetting();
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }
  LessonScratch(const LessonScratch&) = delete;
  LessonScratch& operator=(const LessonScratch&) = delete;

  const ScratchFolder& folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_.Path(name); }
  std::string CacheFolder() const { return folder_.Path("cache/Pemu10/"); }
  std::string SupportLine() const {
    return std::string("Please email this message to ") + kSupport + "\n";
  }
  pemu::RecordingNotifier& boxes() { return *notifier_; }
  ScopedEnv& env() { return env_; }

 private:
  ScratchFolder folder_;
  ScopedEnv env_;
  std::shared_ptr<pemu::RecordingNotifier> notifier_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier installed_{notifier_};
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
