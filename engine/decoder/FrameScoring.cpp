#include "decoder/FrameScoring.h"

#include <algorithm>
#include <cstddef>

#include "feat/SignalProcessing.h"

namespace {

constexpr int kContextFrames = 5;
constexpr int kWidth = CSignalProcessing::kNumFeatures;
static_assert(kContextFrames * kWidth == DLFrameClassifier::kNumInputs);

}  // namespace

void GatherFrameContext(FrameFeatures features, int f, float* context) {
  const int last = features.numFrames - 1;
  for (int slot = 0; slot < kContextFrames; ++slot) {
    int source = f - 2 + slot;
    if (source < 0) source = 0;
    if (source > last) source = f;
    std::copy_n(features.values + static_cast<size_t>(source) * kWidth, kWidth,
                context + slot * kWidth);
  }
}

int ScoreFrames(DLFrameClassifier& classifier, FrameFeatures features, int first, int end,
                FrameStateProbs probs) {
  float context[DLFrameClassifier::kNumInputs];
  for (int f = first; f < end; ++f) {
    GatherFrameContext(features, f, context);
    if (classifier.ClassifyFrame(context, DLFrameClassifier::kNumInputs,
                                 probs.values + static_cast<size_t>(f) * probs.numPhoneStates,
                                 probs.numPhoneStates) < 0) {
      return -1;
    }
  }
  return 0;
}
