// A test of its own for the shell's command side: a scratch home (see
// ScratchHome) with its cache folder made. The lesson tests' helpers
// (tests/lesson, tests/engine) come along.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/Log.h"
#include "audio/device/VirtualAudio.h"
#include "tests/engine/SyntheticEngine.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/lesson/RecorderTestSupport.h"
#include "tests/support/ScratchHomeTest.h"

class ShellTest : public ScratchHomeTest {
 protected:
  ShellTest() { std::filesystem::create_directories(CacheFolder()); }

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

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ScratchFolder::ReadText(LogFilePath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
  }
  std::vector<std::string> Boxes() const { return boxes_->texts(); }
};

using rectest::WaitUntil;
