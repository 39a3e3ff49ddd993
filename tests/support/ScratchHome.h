// A home of its own for one test: HOME and the XDG cache and data folders in
// a scratch folder (so the cache folder is <scratch>/cache/Pemu10/), a
// settings file the test writes (empty to begin with), the virtual audio
// backend, every box recorded, and sound-settings programs that only count
// their starts. Proxies are unset: every server of these tests is on loopback.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

class ScratchHome {
 public:
  ScratchHome() {
    env_.UnsetProxies();
    env_.Set("HOME", folder_.path());
    env_.Set("XDG_CACHE_HOME", folder_.Path("cache"));
    env_.Set("XDG_DATA_HOME", folder_.Path("data"));
    InstallSoundSettingsStubs();
    WriteSettings("{}");
    wavedev::SetBackend(wavedev::Backend::kVirtual);
    wavedev::VirtualAudio::Reset();
  }
  ~ScratchHome() {
    wavedev::VirtualAudio::Reset();
    wavedev::ClearBackendSetting();
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // The program's settings for this test, as the text of a JSON object.
  void WriteSettings(const std::string& json) {
    ScratchFolder::WriteText(folder_.Path("settings.json"), json);
    env_.Set("PEMU_SETTINGS", folder_.Path("settings.json"));
    pemu::Settings::Reload();
  }

  const ScratchFolder& folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_.Path(name); }
  std::string CacheFolder() const { return folder_.Path("cache/Pemu10/"); }
  ScopedEnv& env() { return env_; }
  pemu::RecordingNotifier& boxes() { return *boxes_; }

  // How often the sound settings were opened, waiting up to five seconds for
  // at least `atLeast` starts: the program is detached and writes late.
  int SoundSettingsStarts(int atLeast = 0) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::string log = ScratchFolder::ReadText(folder_.Path("settings.log"));
      const int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
      if (lines >= atLeast || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // Every sound-settings program the shell may start, first on PATH.
  void InstallSoundSettingsStubs() {
    std::filesystem::create_directories(folder_.Path("bin"));
    for (const char* program : {"pavucontrol", "gnome-control-center"}) {
      const std::string stub = folder_.Path("bin/") + program;
      ScratchFolder::WriteText(stub, "#!/bin/sh\necho started >> \"" + folder_.Path("settings.log") + "\"\n");
      ::chmod(stub.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    env_.Set("PATH", folder_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  }

  ScratchFolder folder_;
  ScopedEnv env_;
  std::shared_ptr<pemu::RecordingNotifier> boxes_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier installed_{boxes_};
};
