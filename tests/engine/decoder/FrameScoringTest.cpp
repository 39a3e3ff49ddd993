// The frame classifier's view of a recording: five frames around each frame,
// with the edges filled as the aligner fills them.
#include <gtest/gtest.h>

#include <vector>

#include "Diagnostics.h"
#include "TempFolder.h"
#include "TestModels.h"
#include "decoder/FrameScoring.h"
#include "lexicon/PhonemeSet.h"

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
  TempFolder folder;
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
