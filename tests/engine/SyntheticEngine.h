// An engine loaded for end-to-end tests: a small English dictionary of words
// the synthetic takes can say, and a frame classifier computed from a
// synthetic training take, both written to a temporary folder and loaded
// through AnalyzedAudio's static operations.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/DictionaryTestFiles.h"
#include "tests/engine/SyntheticTakes.h"

namespace synthetic {

// Words of the sounds in SyntheticTakes.h, one syllable each.
inline std::string SmallEnglishDictionary() {
  return "x 5 EN_QEP5 10\n"
         "FAME 1 ? 1 1 0 fEm\n"
         "FAN 1 ? 1 1 0 f{n\n"
         "FEW 1 ? 1 1 0 fu\n"
         "MA 1 ? 1 1 0 mA\n"
         "MAN 1 ? 1 1 0 m{n\n"
         "NAME 1 ? 1 1 0 nEm\n"
         "SAME 1 ? 1 1 0 sEm\n"
         "SEA 1 ? 1 1 0 si\n"
         "SHE 1 ? 1 1 0 Si\n"
         "SHOE 1 ? 1 1 0 Su\n";
}

// Every sound a few times, in changing neighbourhoods.
inline Take TrainingTake() {
  std::vector<Segment> segments = {{'-', 0.3}};
  const std::string order = "sASi-mu{fE-nASu-sEmi-f{nu-SEnA-";
  for (int round = 0; round < 2; ++round) {
    for (char c : order) segments.push_back({c, c == '-' ? 0.15 : 0.09 + 0.02 * round});
  }
  return MakeTake(segments, 101);
}

// "sea shoe man" with pauses around and between some words; `sea` replaces
// the vowel of "sea", f0 is the pitch.
inline Take SeaShoeMan(uint32_t seed = 7, char sea = 'i', double f0 = 120.0) {
  return MakeTake({{'-', 0.25},
                   {'s', 0.11},
                   {sea, 0.14},
                   {'-', 0.12},
                   {'S', 0.10},
                   {'u', 0.16},
                   {'m', 0.07},
                   {'{', 0.15},
                   {'n', 0.08},
                   {'-', 0.3}},
                  seed, f0);
}

// Loads the dictionary and the English frame classifier into the engine.
// The files are made once per process and loaded again on every call, so a
// test that loaded other files before does not matter.
inline void LoadSyntheticEngine() {
  static ScratchFolder folder;
  static const std::string model = [] {
    folder.Write("QEN-UTF8Order.txt", SmallEnglishDictionary());
    const std::string path = folder.path() + "KVFC.mdl";
    const auto classifier = BuildFrameClassifier({TrainingTake()}, *GetPhonemeSet(English));
    return classifier->save_binary_weights(path) == 0 ? path : std::string();
  }();
  pemu::DiagCapture quiet;
  AnalyzedAudio::LoadResourceInFolderPath(folder.path());
  if (model.empty() || AnalyzedAudio::LoadModelFile(model, FrameClassifierEnglish) != 1) {
    throw std::runtime_error("the synthetic engine cannot be loaded");
  }
}

}  // namespace synthetic
