// Scoring of analysis frames with a frame classifier: the probability of
// every phone state in every frame of a recording, from its features. Frames
// are classified a block at a time, as one matrix product per layer, which
// reads the weights once per block rather than once per frame. The aligner
// scores a take on a thread of its own, block by block, ahead of its
// decoder; the text-free annotation scores a whole take at once.
//
//   std::vector<double> probs(numFrames * set.GetNumOfPhoneStates());
//   ScoreFrames(classifier, {features, numFrames}, 0, numFrames,
//               {probs.data(), set.GetNumOfPhoneStates()});
#pragma once

#include "engine/nnet/DLFrameClassifier.h"

// The features of a recording: numFrames rows of 39 values, frame-major.
struct FrameFeatures {
  const float* values;
  int numFrames;
};

// Where the scores go: a row of numPhoneStates probabilities per frame,
// frame-major.
struct FrameStateProbs {
  double* values;
  int numPhoneStates;
};

// The classifier's input for frame f: the 39 features of frames f - 2 .. f + 2
// in that order. A frame before the first is replaced by the first frame, a
// frame after the last by frame f itself.
void GatherFrameContext(FrameFeatures features, int f, float* context);

// Frames classified at once. Larger blocks cost less per frame; the aligner
// waits for the first block before it decodes.
inline constexpr int kFrameBlock = 128;

// Scores frames [first, end) in blocks of blockFrames: the classifier's
// output for frame f (one probability per phone state, each at least
// DLFrameClassifier::kFloor) goes to row f of probs; it equals the output of
// DLFrameClassifier::ClassifyFrame for frame f's context up to rounding. 0, or
// -1 (reported by the classifier) when a frame cannot be scored: no model, or
// a model whose outputs are not the row's phone states; the rows of the
// blocks before it are written.
int ScoreFrames(DLFrameClassifier& classifier, FrameFeatures features, int first, int end,
                FrameStateProbs probs, int blockFrames = kFrameBlock);
