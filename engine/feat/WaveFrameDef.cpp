#include "engine/feat/WaveFrameDef.h"

int CWaveFrameDef::GetNumOfFrames(long numSamples) const {
  // Signed arithmetic: a short recording has no frame rather than a wrapped
  // unsigned count.
  const long size = m_nFrameSize;
  if (numSamples < size) return 0;
  return static_cast<int>((numSamples - size) / static_cast<long>(m_nFrameStep) + 1);
}
