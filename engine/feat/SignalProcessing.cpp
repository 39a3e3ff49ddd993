/*
 * Turns a frame grid and three switches into the options of an MfccFrontEnd and drives it through
 * one utterance: static rows first, then energy normalisation, then the qualifiers. Configure
 * opens the utterance, and while m_bConfigured is false ConvertFrame returns false and the two
 * utterance-level steps do nothing. ComputeFeatures runs the whole chain on the default grid and
 * closes it again.
 */
#include "engine/feat/SignalProcessing.h"

#include "platform/base/Diagnostics.h"

namespace {

// Fields not set here keep the MfccOptions defaults; 12 cepstra plus energy, times three, give the
// 39 columns ComputeFeatures insists on.
MfccOptions OptionsFor(const CWaveFrameDef& frameDef, const FeatureOptions& features) {
  MfccOptions o;
  o.sampleRate = frameDef.GetSampleRate();
  o.frameLength = static_cast<int>(frameDef.GetFrameSize());
  o.frameShift = static_cast<int>(frameDef.GetFrameStep());
  o.zeroMeanSource = features.zeroMeanSource;
  o.normaliseEnergy = features.energyNormalisation;
  o.subtractCepstralMean = features.cepstralMeanNormalisation;
  return o;
}

}  // namespace

CSignalProcessing::CSignalProcessing()
    : m_frontEnd(std::make_unique<MfccFrontEnd>(OptionsFor(CWaveFrameDef(), FeatureOptions()))) {
  m_bInitialised = true;
}

CSignalProcessing::~CSignalProcessing() = default;

bool CSignalProcessing::Configure(long numSamples, const CWaveFrameDef& frameDef,
                                  const FeatureOptions& options) {
  // Cleared first, so a failed call cannot leave the previous utterance open.
  m_bConfigured = false;
  if (!m_bInitialised) return false;
  const MfccOptions wanted = OptionsFor(frameDef, options);
  // Building a front end computes its window, filter bank and DCT tables, so equal settings keep
  // the existing one.
  if (!(m_frontEnd->GetOptions() == wanted)) m_frontEnd = std::make_unique<MfccFrontEnd>(wanted);
  m_nVectorSize = m_frontEnd->Dim();
  m_nFrames = m_frontEnd->NumFrames(numSamples);
  m_nFrameStep = wanted.frameShift;
  m_nFrameSize = wanted.frameLength;
  m_bConfigured = m_nFrames > 0;
  return m_bConfigured;
}

bool CSignalProcessing::ConvertFrame(const int16_t* frame, float* row) {
  if (!m_bConfigured) return false;
  m_frontEnd->ComputeStatic(frame, row);
  return true;
}

void CSignalProcessing::NormaliseEnergy(float* features, int numFrames) {
  if (m_bConfigured) m_frontEnd->NormaliseEnergy(features, numFrames);
}

void CSignalProcessing::AddQualifiers(float* features) {
  if (m_bConfigured) m_frontEnd->AddQualifiers(features, m_nFrames);
}

// Only closes the utterance; the sizes and frame count stay readable through the getters.
void CSignalProcessing::Reset() { m_bConfigured = false; }

int CSignalProcessing::ComputeFeatures(long numSamples, const int16_t* samples, int numFrames,
                                       float* out) {
  if (!Configure(numSamples, CWaveFrameDef(), FeatureOptions())) return -1;
  if (m_nVectorSize != kNumFeatures) {
    pemu::DiagError() << "Fatal Error: incorrect number of MFCC features=" << m_nVectorSize << "\n";
    return -1;
  }
  if (numFrames <= 0 || numFrames > m_nFrames) {
    Reset();
    return -1;
  }
  // AddQualifiers takes its frame count from this member, so deltas and means must cover just the
  // rows filled below. With 991 samples three frames fit; asking for two limits both steps to two
  // rows.
  m_nFrames = numFrames;
  for (int i = 0; i < numFrames; ++i) {
    if (!ConvertFrame(samples + static_cast<long>(i) * m_nFrameStep, out + i * m_nVectorSize)) {
      return -1;
    }
  }
  // Must precede AddQualifiers, whose deltas are taken from the energy column as it then stands.
  NormaliseEnergy(out, numFrames);
  AddQualifiers(out);
  Reset();
  return 0;
}
