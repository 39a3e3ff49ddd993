// Dictionary files for tests: the small hand-written Mandarin and Japanese
// fixtures and the generated English dictionary of the build; tests write
// their own into a ScratchFolder.
#pragma once

#include <string>

#include "tests/support/ScratchFolder.h"

inline const std::string kFixtureFolder = std::string(PEMU_SOURCE_DIR) + "/tests/engine/data/";
inline const std::string kGeneratedEnglish =
    std::string(PEMU_BINARY_DIR) + "/bin/DataFiles/QEN-UTF8Order.txt";
