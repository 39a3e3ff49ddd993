// The rest of a synthetic engine for end-to-end grading (and its
// benchmarks): a phone classifier computed from the synthetic training take
// like the frame classifier of SyntheticEngine.h, and an utterance-goodness
// model that trusts every alignment.
//
//   synthetic::LoadSyntheticGradingEngine();  // dictionary and all models
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerDense.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/DictionaryTestFiles.h"
#include "tests/engine/SyntheticEngine.h"
#include "tests/engine/SyntheticTakes.h"

namespace synthetic {

// A dense softmax layer from the 16 x 39 sampled frames of a phoneme to the
// symbols of the set: a Gaussian model per symbol with one shared diagonal
// variance over the 13 static features, averaged over the sampled frames at
// offsets 2, 3 and 4 from the phoneme's start (inside even a short phoneme,
// clear of its boundaries). Symbols the takes lack get none.
inline std::unique_ptr<KerasModel> BuildPhonClassifier(const std::vector<Take>& takes,
                                                       const CPhonemeSet& set, int version = 1) {
  constexpr int kStatics = SharedVarianceGaussians::kStatics;
  constexpr int kWidth = CSignalProcessing::kNumFeatures;
  constexpr int kSlots[] = {2, 3, 4};  // sampled frames 2, 3, 4 are offsets 2, 3, 4
  std::vector<SharedVarianceGaussians::Sample> phonemes;  // mean statics of the slots
  for (const Take& take : takes) {
    const std::vector<float> features = Features(take);
    const int frames = static_cast<int>(features.size() / kWidth);
    for (int s = 0; s < take.NumOfSegments(); ++s) {
      const int k = set.GetPhonIndex(take.symbols[s]);
      const int first = take.starts[s] / kFrameStep, end = take.End(s) / kFrameStep;
      if (take.symbols[s] == '-' || k < 0 || first + 4 >= std::min(end, frames)) continue;
      std::vector<double> x(kStatics, 0.0);
      for (int slot : kSlots) {
        for (int d = 0; d < kStatics; ++d) x[d] += features[(first + slot) * kWidth + d] / 3.0;
      }
      phonemes.emplace_back(k, std::move(x));
    }
  }
  const int symbols = set.GetSize();
  const SharedVarianceGaussians g(phonemes, symbols);

  constexpr int kInputs = 16 * kWidth;
  std::vector<double> weights(static_cast<size_t>(kInputs) * symbols, 0.0);
  std::vector<double> bias(symbols, -1000.0);
  for (int k = 0; k < symbols; ++k) {
    if (g.count[k] == 0) continue;
    for (int d = 0; d < kStatics; ++d) {
      for (int slot : kSlots) {
        weights[static_cast<size_t>(slot * kWidth + d) * symbols + k] =
            g.Mean(k, d) / g.variance[d] / 3.0;
      }
    }
    bias[k] = g.Bias(k);
  }
  auto model = std::make_unique<KerasModel>();
  model->set_version(version);
  model->add_layer(std::make_unique<keras::LayerDense>('x', kInputs, symbols, std::move(weights),
                                                       std::move(bias)));
  return model;
}

// Utterance goodness: "good" with certainty, whatever the features.
inline std::unique_ptr<KerasModel> BuildTrustingGoodnessModel() {
  auto model = std::make_unique<KerasModel>();
  model->set_version(1);
  model->add_layer(std::make_unique<keras::LayerDense>('r', 16, 2, std::vector<double>(32, 0.0),
                                                       std::vector<double>{1.0, 0.0}));
  return model;
}

// LoadSyntheticEngine, then the English phone classifier and the
// utterance-goodness model.
inline void LoadSyntheticGradingEngine() {
  LoadSyntheticEngine();
  static ScratchFolder folder;
  static const std::string phone = folder.path() + "KVPC.mdl";
  static const std::string goodness = folder.path() + "UGC.mdl";
  static const bool written =
      BuildPhonClassifier({TrainingTake()}, *GetPhonemeSet(English))->save_binary_weights(phone) ==
          0 &&
      BuildTrustingGoodnessModel()->save_binary_weights(goodness) == 0;
  pemu::DiagCapture quiet;
  if (!written || AnalyzedAudio::LoadModelFile(phone, PhonClassifierEnglish) != 1 ||
      AnalyzedAudio::LoadModelFile(goodness, UtteranceGoodness) != 1) {
    throw std::runtime_error("the synthetic grading engine cannot be loaded");
  }
}

}  // namespace synthetic
