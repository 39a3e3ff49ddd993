/*
 * Feeds the frame classifier a window of five frames for each frame and has it write its outputs
 * straight into the caller's matrix. One context buffer is refilled for each block.
 */
#include "engine/decoder/FrameScoring.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/feat/SignalProcessing.h"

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
    // Of 10 frames, frame 8 reads 6, 7, 8, 9, 8.
    if (source > last) source = f;
    std::copy_n(features.values + static_cast<size_t>(source) * kWidth, kWidth,
                context + slot * kWidth);
  }
}

int ScoreFrames(DLFrameClassifier& classifier, FrameFeatures features, int first, int end,
                FrameStateProbs probs, int blockFrames) {
  // At least 1 even for an empty range, so the buffer size stays valid and the loop advances.
  blockFrames = std::max(1, std::min(blockFrames, end - first));
  std::vector<float> contexts(static_cast<size_t>(blockFrames) * DLFrameClassifier::kNumInputs);
  for (int block = first; block < end; block += blockFrames) {
    // The last block may be short: 300 frames in blocks of 128 give 128, 128 and 44.
    const int frames = std::min(blockFrames, end - block);
    for (int i = 0; i < frames; ++i) {
      GatherFrameContext(features, block + i,
                         contexts.data() + static_cast<size_t>(i) * DLFrameClassifier::kNumInputs);
    }
    if (classifier.ClassifyFrames(contexts.data(), frames, DLFrameClassifier::kNumInputs,
                                  probs.values + static_cast<size_t>(block) * probs.numPhoneStates,
                                  probs.numPhoneStates) < 0) {
      return -1;
    }
  }
  return 0;
}
