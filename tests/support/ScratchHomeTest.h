// A test of its own in a scratch home (see ScratchHome), with short names
// for the parts its cases use most.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/ScratchHome.h"

class ScratchHomeTest : public testing::Test {
 protected:
  // The program's settings for this test, as the text of a JSON object.
  void WriteSettings(const std::string& json) { home_.WriteSettings(json); }
  std::string CacheFolder() const { return home_.CacheFolder(); }

  ScratchHome home_;
  const ScratchFolder& scratch_ = home_.folder();
  ScopedEnv& env_ = home_.env();
  pemu::RecordingNotifier* const boxes_ = &home_.boxes();
};
