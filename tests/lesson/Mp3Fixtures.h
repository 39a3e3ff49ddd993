// MP3 files made by the lame program, as the lesson server's effects and
// the developers' recordings are.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/Wave.h"
#include "platform/base/Text.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/support/TestSound.h"

// Writes samples (16-bit mono 22050 Hz) as wavPath and encodes them to
// mp3Path with lame; false when lame fails.
inline bool MakeMp3(const std::vector<int16_t>& samples, const std::string& wavPath,
                    const std::string& mp3Path) {
  CWave wave;
  wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<int16_t*>(samples.data())),
                 samples.size() * sizeof(int16_t), true);
  wave.Save(pemu::Utf8ToWide(wavPath));
  const std::string command =
      "lame --quiet -S -m m '" + wavPath + "' '" + mp3Path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The tone of the effects' MP3 files.
inline std::vector<int16_t> EffectTone(double seconds, double hz = 440.0) {
  return testsound::Samples({.hz = hz, .amplitude = 8000, .truncate = true}, testsound::SamplesIn(seconds));
}

// The samples the program decodes from an MP3 file.
inline std::vector<int16_t> DecodedMp3(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  ZWVFile record;
  if (!file || record.LoadFromMP3File(file.get()) != 0) return {};
  return std::vector<int16_t>(record.GetSamples(), record.GetSamples() + record.GetNumOfSamples());
}
