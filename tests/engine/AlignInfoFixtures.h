// Utterances for the align-info tests, filled through FakeAlignedAudio.
#pragma once

#include "tests/engine/FakeAlignedAudio.h"

// Mandarin "ni hao": two syllables, two words, every field set.
inline FakeAlignedAudio MandarinNihao() {
  FakeAlignedAudio a;
  a.language = Mandarin;
  a.sentence = L"\u4f60\u597d";
  a.numSamples = 22050;
  a.phonemes = "nihao";
  a.phonemeStart = {1000, 3300, 6000, 8800, 11000};
  a.phonemeEnd = {3300, 6000, 8800, 11000, 15000};
  a.syllableStart = {0, 2};
  a.wordStart = {0, 2};
  a.syllablePitch = {180, 210};
  a.syllableDuration = {5000, 9000};
  a.syllableIntensity = {1.5e6, 2.25e7};
  a.syllableToneOrStress = {3, 3};
  a.toneProb = {{0.0, 0.05, 0.1, 0.849, 0.001}, {0.999, 0.0, 0.0, 0.0, 0.0}};
  a.pitchSegments = 2;
  a.waveY[0] = 29490;
  a.waveY[1] = 127;
  a.waveY[2] = 128;
  a.waveY[99] = 255;
  for (int k = 0; k < 128; ++k) {
    a.pitchContour[k] = k;
    a.intensityContour[k] = 229 - k;
  }
  return a;
}

// English, nine phonemes in four syllables (starting at phonemes 0, 2, 5, 7)
// and two words (starting at 0 and 5), with stress marks.
inline FakeAlignedAudio EnglishFourSyllables() {
  FakeAlignedAudio a;
  a.language = English;
  a.sentence = L"Hello, na\u00efve world";
  a.numSamples = 44100;
  a.phonemes = "hElOnAIvw";
  for (int i = 0; i < 9; ++i) {
    a.phonemeStart.push_back(1100 + 2200 * i);
    a.phonemeEnd.push_back(1100 + 2200 * (i + 1));
  }
  a.syllableStart = {0, 2, 5, 7};
  a.wordStart = {0, 5};
  a.syllablePitch = {120, 131, 0, 150};
  a.syllableDuration = {4400, 6600, 4400, 4400};
  a.syllableIntensity = {1e6, 3e6, 2e5, 7.5e6};
  a.syllableToneOrStress = {1, 0, 2, 0};
  a.toneProb = std::vector<std::vector<double>>(4, std::vector<double>(5, 0.5));
  a.pitchSegments = 3;
  return a;
}
