// The grid of analysis frames that every analysis of the engine shares:
// 22050 Hz, 16-bit samples, 551-sample frames (25 ms) every 220 samples
// (10 ms). Frame i covers samples 220 * i to 220 * i + 550; samples after the
// last whole frame are not analysed.
#pragma once

#include <cstdint>

#include "platform/base/SampleRate.h"

class CWaveFrameDef {
 public:
  CWaveFrameDef() = default;
  virtual ~CWaveFrameDef() = default;

  uint32_t GetSampleRate() const { return m_nSampleRate; }
  uint32_t GetBitsPerSample() const { return m_nBitsPerSample; }
  uint32_t GetFrameSize() const { return m_nFrameSize; }
  uint32_t GetFrameStep() const { return m_nFrameStep; }

  // Whole frames in a recording of numSamples samples; 0 when it is shorter
  // than one frame.
  int GetNumOfFrames(long numSamples) const;
  // The frame a sample position belongs to.
  int GetFrameOfSample(long sample) const { return static_cast<int>(sample / m_nFrameStep); }

 private:
  uint32_t m_nSampleRate = pemu::kSampleRate;
  uint32_t m_nBitsPerSample = 16;
  uint32_t m_nFrameSize = 551;
  uint32_t m_nFrameStep = 220;
};
