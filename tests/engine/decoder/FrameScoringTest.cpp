// The frame classifier's view of a recording: five frames around each frame,
// with the edges filled as the aligner fills them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/decoder/FrameScoring.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/nnet/LayerDropout.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/TestModels.h"
#include "tests/support/ScratchFolder.h"

namespace {

constexpr int kWidth = 39;

// Feature d of frame f is 100 f + d.
std::vector<float> NumberedFeatures(int frames) {
  std::vector<float> features(static_cast<size_t>(frames) * kWidth);
  for (int f = 0; f < frames; ++f) {
    for (int d = 0; d < kWidth; ++d) features[f * kWidth + d] = static_cast<float>(100 * f + d);
  }
  return features;
}

// The frames whose features fill the five slots of a context.
std::vector<int> SourceFrames(const float* context) {
  std::vector<int> frames;
  for (int slot = 0; slot < 5; ++slot) {
    const float first = context[slot * kWidth];
    for (int d = 0; d < kWidth; ++d) EXPECT_EQ(context[slot * kWidth + d], first + d);
    frames.push_back(static_cast<int>(first) / 100);
  }
  return frames;
}

TEST(FrameScoring, ContextRepeatsTheFirstFrameOnTheLeftAndTheFrameItselfOnTheRight) {
  constexpr int kFrames = 10;
  const std::vector<float> features = NumberedFeatures(kFrames);
  const struct {
    int frame;
    std::vector<int> sources;
  } cases[] = {
      {0, {0, 0, 0, 1, 2}}, {1, {0, 0, 1, 2, 3}}, {5, {3, 4, 5, 6, 7}},
      {8, {6, 7, 8, 9, 8}}, {9, {7, 8, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    float context[5 * kWidth];
    GatherFrameContext({features.data(), kFrames}, c.frame, context);
    EXPECT_EQ(SourceFrames(context), c.sources) << "frame " << c.frame;
  }
  float single[5 * kWidth];
  GatherFrameContext({features.data(), 1}, 0, single);
  EXPECT_EQ(SourceFrames(single), (std::vector<int>{0, 0, 0, 0, 0}));
}

// A classifier that hands back feature 0 of each context slot as the first
// five phone states scores each frame with the frames it saw.
TEST(FrameScoring, ScoresTheGivenFramesIntoTheirRows) {
  const int states = GetPhonemeSet(English)->GetNumOfPhoneStates();
  ScratchFolder folder;
  const std::string path = folder.path() + "pick.mdl";
  ASSERT_EQ(PickModel(5 * kWidth, states, {0, 39, 78, 117, 156})->save_binary_weights(path), 0);
  DLFrameClassifier classifier(English);
  {
    pemu::DiagCapture quiet;
    ASSERT_EQ(classifier.LoadFromFile(path), 1);
  }
  constexpr int kFrames = 6;
  const std::vector<float> features = NumberedFeatures(kFrames);
  std::vector<double> probs(static_cast<size_t>(kFrames) * states, -1.0);
  ASSERT_EQ(ScoreFrames(classifier, {features.data(), kFrames}, 4, 6, {probs.data(), states}), 0);
  for (int f = 0; f < 4; ++f) EXPECT_EQ(probs[f * states], -1.0) << "frame " << f << " untouched";
  const double* row4 = &probs[4 * states];
  EXPECT_EQ((std::vector<double>(row4, row4 + 5)), (std::vector<double>{200, 300, 400, 500, 400}));
  EXPECT_EQ(row4[5], DLFrameClassifier::kFloor);
  const double* row5 = &probs[5 * states];
  EXPECT_EQ((std::vector<double>(row5, row5 + 5)), (std::vector<double>{300, 400, 500, 500, 500}));

  // Rows narrower than the model's outputs are not written past.
  pemu::DiagCapture capture;
  EXPECT_EQ(ScoreFrames(classifier, {features.data(), kFrames}, 0, 1, {probs.data(), states - 1}),
            -1);
  EXPECT_NE(capture.error().find("incorrect size of output array"), std::string::npos);
}

// A network of random weights from 195 inputs to the English phone states,
// through hidden layers of the given widths (tanh, sigmoid, then relu) and a
// dropout before the softmax.
std::unique_ptr<KerasModel> RandomFrameModel(std::mt19937& rng, std::vector<int> hidden) {
  std::vector<int> widths = {5 * kWidth};
  widths.insert(widths.end(), hidden.begin(), hidden.end());
  widths.push_back(GetPhonemeSet(English)->GetNumOfPhoneStates());
  const std::string activations = "tgr";
  auto model = std::make_unique<KerasModel>();
  model->set_version(1);
  for (size_t i = 0; i + 1 < widths.size(); ++i) {
    const bool last = i + 2 == widths.size();
    if (last) model->add_layer(std::make_unique<keras::LayerDropout>());
    // Wide logits, so that some outputs fall below the floor.
    std::normal_distribution<double> weight(0.0, (last ? 4.0 : 1.0) / std::sqrt(widths[i]));
    std::vector<double> w(static_cast<size_t>(widths[i]) * widths[i + 1]), b(widths[i + 1]);
    for (double& v : w) v = weight(rng);
    for (double& v : b) v = weight(rng);
    const char activation = last ? 'x' : activations[std::min<size_t>(i, 2)];
    model->add_layer(
        std::make_unique<keras::LayerDense>(activation, widths[i], widths[i + 1], w, b));
  }
  return model;
}

// Blocks are matrix products, whose sums run in another order than those of
// one frame at a time: the probabilities agree to rounding, whatever the
// block size, the first frame, a last block cut short, or a layer so wide
// that a block is classified in several passes.
TEST(FrameScoring, BlocksGiveTheFrameByFrameProbabilities) {
  const int states = GetPhonemeSet(English)->GetNumOfPhoneStates();
  const struct {
    const char* what;
    std::vector<int> hidden;
    int frames, first, blockFrames;
    bool passes;  // the model takes fewer rows than a block at once
  } cases[] = {
      {"one frame per block", {96, 64, 80}, 300, 0, 1, false},
      {"blocks of 7, the last of 6", {96, 64, 80}, 300, 0, 7, false},
      {"blocks of 64 from frame 37, the last of 7", {96, 64, 80}, 300, 37, 64, false},
      {"the aligner's blocks, the last of 44", {96, 64, 80}, 300, 0, kFrameBlock, false},
      {"every frame in one block", {96, 64, 80}, 300, 0, 300, false},
      {"a block of 140 in passes of 128 and 12", {8192}, 140, 0, 140, true},
  };
  int floored = 0;
  ScratchFolder folder;
  std::mt19937 rng(21);
  std::normal_distribution<float> feature(0.0f, 3.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DLFrameClassifier classifier(English);
    {
      const std::string path = folder.path() + "random.mdl";
      ASSERT_EQ(RandomFrameModel(rng, c.hidden)->save_binary_weights(path), 0);
      pemu::DiagCapture quiet;
      ASSERT_EQ(classifier.LoadFromFile(path), 1);
    }
    ASSERT_EQ(classifier.GetModel().get_max_rows() < c.blockFrames, c.passes);
    std::vector<float> features(static_cast<size_t>(c.frames) * kWidth);
    for (float& v : features) v = feature(rng);
    const FrameFeatures take{features.data(), c.frames};

    std::vector<double> blocked(static_cast<size_t>(c.frames) * states, -1.0);
    ASSERT_EQ(ScoreFrames(classifier, take, c.first, c.frames, {blocked.data(), states},
                          c.blockFrames),
              0);
    std::vector<double> single(states);
    float context[5 * kWidth];
    for (int f = 0; f < c.frames; ++f) {
      const double* row = &blocked[static_cast<size_t>(f) * states];
      if (f < c.first) {
        EXPECT_EQ(row[0], -1.0) << "frame " << f << " untouched";
        continue;
      }
      GatherFrameContext(take, f, context);
      ASSERT_EQ(classifier.ClassifyFrame(context, 5 * kWidth, single.data(), states), 0);
      for (int i = 0; i < states; ++i) {
        const double difference = std::abs(row[i] - single[i]) / std::max(row[i], single[i]);
        ASSERT_LE(difference, 1e-9) << "frame " << f << ", state " << i << ": " << row[i]
                                    << " against " << single[i];
        floored += single[i] == DLFrameClassifier::kFloor;
      }
    }
  }
  EXPECT_GT(floored, 0) << "some probabilities are floored";
}

TEST(FrameScoring, FailsWithoutAModel) {
  DLFrameClassifier empty(English);
  const int states = GetPhonemeSet(English)->GetNumOfPhoneStates();
  const std::vector<float> features = NumberedFeatures(3);
  std::vector<double> probs(3 * states, -1.0);
  pemu::DiagCapture capture;
  EXPECT_EQ(ScoreFrames(empty, {features.data(), 3}, 0, 3, {probs.data(), states}), -1);
  EXPECT_EQ(probs[0], -1.0);
}

}  // namespace
