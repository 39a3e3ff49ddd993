// Grading on another thread while the model update replaces the models it
// uses: every grading finds its models, before, during and after.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/SyntheticGrading.h"
#include "tests/lesson/ModelUpdateFixtures.h"

namespace {

using namespace model_update;

class EngineModelUpdateConcurrency : public ModelUpdateTest {};

TEST_F(EngineModelUpdateConcurrency, GradingDuringTheUpdateNeverLacksAModel) {
  synthetic::LoadSyntheticGradingEngine();
  const std::vector<synthetic::Take> training = {synthetic::TrainingTake()};
  const CPhonemeSet& english = *GetPhonemeSet(English);
  const auto synthesised = [&](int type, int version) {
    switch (type) {
      case FrameClassifierEnglish:
        return synthetic::BuildFrameClassifier(training, english, version)->save_binary_data();
      case PhonClassifierEnglish:
        return synthetic::BuildPhonClassifier(training, english, version)->save_binary_data();
      default: {
        auto goodness = synthetic::BuildTrustingGoodnessModel();
        goodness->set_version(version);
        return goodness->save_binary_data();
      }
    }
  };
  const int kGraded[] = {FrameClassifierEnglish, PhonClassifierEnglish, UtteranceGoodness};
  Json offers = Json::array();
  for (int type : kGraded) {
    ScratchFolder::WriteText(data_ + std::string(kModelFileNames[type]), synthesised(type, 1));
    offers.push_back(Served(type, synthesised(type, 2)));
  }
  offers.push_back(Served(FrameClassifierMandarin, "not a model"));
  Offer(offers);

  const synthetic::Take take = synthetic::SeaShoeMan();
  std::atomic<bool> updated{false};
  std::atomic<int> graded{0}, failed{0};
  std::thread grading([&] {
    pemu::DiagCapture quiet;
    while (!updated || graded < 3) {
      std::vector<int16_t> samples = take.samples;
      AnalyzedAudio audio(English);
      audio.AddPossibleSentence(L"sea shoe man");
      if (audio.Align(static_cast<uint32_t>(samples.size()), samples.data()) < 0 ||
          audio.AnalyzePronunOnly(samples.data()) < 0) {
        ++failed;
      }
      ++graded;
    }
  });
  Update();
  updated = true;
  grading.join();

  EXPECT_EQ(failed.load(), 0) << graded.load() << " gradings";
  for (int type : kGraded) EXPECT_EQ(LiveVersion(type), 2) << kModelFileNames[type];
  EXPECT_EQ(LiveVersion(FrameClassifierMandarin), 6);
}

}  // namespace
