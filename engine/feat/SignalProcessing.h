// The engine's cepstral front end: 39 features per analysis frame (c1..c12,
// normalised log energy, their deltas, their accelerations). One instance
// serves the whole process, one utterance at a time:
//
//   Configure -> ConvertFrame x frames -> NormaliseEnergy -> AddQualifiers -> Reset
//
// or ComputeFeatures for the whole sequence. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/feat/MfccFrontEnd.h"
#include "engine/feat/WaveFrameDef.h"

struct FeatureOptions {
  bool energyNormalisation = true;
  bool cepstralMeanNormalisation = true;
  bool zeroMeanSource = true;
};

class CSignalProcessing {
 public:
  static constexpr int kNumFeatures = 39;

  CSignalProcessing();
  virtual ~CSignalProcessing();
  CSignalProcessing(const CSignalProcessing&) = delete;
  CSignalProcessing& operator=(const CSignalProcessing&) = delete;

  // Prepares one utterance of numSamples samples. False when it is shorter
  // than one frame.
  bool Configure(long numSamples, const CWaveFrameDef& frameDef, const FeatureOptions& options);
  // The 13 static values of the frame starting at `frame` into row[0..13).
  bool ConvertFrame(const int16_t* frame, float* row);
  // Log-energy normalisation over the utterance, when configured.
  void NormaliseEnergy(float* features, int numFrames);
  // Deltas, accelerations and cepstral mean subtraction over the configured
  // frame count, in place.
  void AddQualifiers(float* features);
  void Reset();

  // The whole sequence for numFrames frames of 39 floats into out; frame i
  // starts at sample 220 * i. 0 on success; -1 (out untouched) when the
  // recording is shorter than one frame or holds fewer than numFrames frames.
  int ComputeFeatures(long numSamples, const int16_t* samples, int numFrames, float* out);

  int GetVectorSize() const { return m_nVectorSize; }
  int GetNumOfFrames() const { return m_nFrames; }
  int GetFrameStep() const { return m_nFrameStep; }
  int GetFrameSize() const { return m_nFrameSize; }

 private:
  bool m_bInitialised = false;
  bool m_bConfigured = false;
  std::unique_ptr<MfccFrontEnd> m_frontEnd;  // rebuilt only when the settings change
  int m_nVectorSize = 0;
  int m_nFrames = 0;
  int m_nFrameStep = 0;
  int m_nFrameSize = 0;
};
