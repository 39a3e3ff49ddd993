// A test of its own for the shell's command side: HOME and the cache folder
// in a scratch folder, a settings file the test writes, the virtual audio
// backend, boxes recorded, and sound-settings programs that only count their
// starts. The lesson tests' helpers (tests/lesson, tests/engine) come along.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/Log.h"
#include "audio/device/AudioBackend.h"
#include "audio/device/VirtualAudio.h"
#include "platform/notifier/Notifier.h"
#include "platform/settings/Settings.h"
#include "tests/engine/SyntheticEngine.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/lesson/RecorderTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchFolder.h"

class ShellTest : public testing::Test {
 protected:
  ShellTest() {
    env_.UnsetProxies();  // every server of these tests is on loopback
    env_.Set("HOME", scratch_.path());
    env_.Set("XDG_CACHE_HOME", scratch_.Path("cache"));
    env_.Set("XDG_DATA_HOME", scratch_.Path("data"));
    env_.Set("PEMU_SETTINGS", scratch_.Path("settings.json"));
    std::filesystem::create_directories(CacheFolder());
    std::filesystem::create_directories(scratch_.Path("bin"));
    for (const char* program : {"pavucontrol", "gnome-control-center"}) {
      const std::string stub = scratch_.Path("bin/") + program;
      ScratchFolder::WriteText(stub, "#!/bin/sh\necho started >> \"" + scratch_.Path("settings.log") + "\"\n");
      ::chmod(stub.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    env_.Set("PATH", scratch_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    WriteSettings("{}");
    wavedev::SetBackend(wavedev::Backend::kVirtual);
    wavedev::VirtualAudio::Reset();
  }
  ~ShellTest() override {
    wavedev::ClearBackendSetting();
    env_.Unset("PEMU_SETTINGS");
    pemu::Settings::Reload();
  }

  // DataFiles with the synthetic engine's dictionary (which every sentence
  // pool loads), the synthetic grading engine, installed sound effects in a
  // scratch folder, and a loudspeaker a thousand times faster than real time.
  void UseSyntheticLesson() {
    const std::string dataFiles = scratch_.Path("DataFiles/");
    std::filesystem::create_directories(dataFiles);
    ScratchFolder::WriteText(dataFiles + "QEN-UTF8Order.txt", synthetic::SmallEnglishDictionary());
    env_.Set("PEMU_DATA_DIR", dataFiles);
    env_.Set("PEMU_SOUND_EFFECTS_DIR", scratch_.Path("sfx"));
    synthetic::LoadSyntheticGradingEngine();
    wavedev::VirtualAudio::SetPlaybackPacing(wavedev::VirtualAudio::Pacing::kFast, 1000.0);
  }

  void WriteSettings(const std::string& json) {
    ScratchFolder::WriteText(scratch_.Path("settings.json"), json);
    pemu::Settings::Reload();
  }
  std::string CacheFolder() const { return scratch_.Path("cache/Pemu10/"); }
  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ScratchFolder::ReadText(LogFilePath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
  }
  std::vector<std::string> Boxes() const { return boxes_->texts(); }

  ScratchFolder scratch_;
  ScopedEnv env_;
  std::shared_ptr<pemu::RecordingNotifier> boxes_ = std::make_shared<pemu::RecordingNotifier>();
  pemu::ScopedNotifier scopedBoxes_{boxes_};
};

using rectest::WaitUntil;
