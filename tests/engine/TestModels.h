// Small model files for the engine's classifiers, written with the model
// writer and loaded through AnalyzedAudio::LoadModelFile:
//
//   LoadTestModel(PickModel(624, 37, {0, 39, 78}), PhonClassifierEnglish);
//
// A pick model is one dense ReLU layer whose output k is input pick[k] plus
// an offset (outputs beyond the picks give the offset alone), so the
// classifier hands back the very inputs the engine gave it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerDense.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/DictionaryTestFiles.h"

inline std::unique_ptr<KerasModel> PickModel(int inputs, int outputs, const std::vector<int>& pick,
                                             double offset = 0.0) {
  std::vector<double> weights(static_cast<size_t>(inputs) * outputs, 0.0);
  for (size_t k = 0; k < pick.size(); ++k)
    weights[static_cast<size_t>(pick[k]) * outputs + k] = 1.0;
  auto model = std::make_unique<KerasModel>();
  model->set_version(1);
  model->add_layer(std::make_unique<keras::LayerDense>('r', inputs, outputs, std::move(weights),
                                                       std::vector<double>(outputs, offset)));
  return model;
}

// Gives the same outputs whatever the input.
inline std::unique_ptr<KerasModel> ConstantModel(int inputs, std::vector<double> outputs) {
  const int n = static_cast<int>(outputs.size());
  auto model = std::make_unique<KerasModel>();
  model->set_version(1);
  model->add_layer(std::make_unique<keras::LayerDense>(
      'r', inputs, n, std::vector<double>(static_cast<size_t>(inputs) * n, 0.0),
      std::move(outputs)));
  return model;
}

// Writes the model and loads it into the classifier of `type`: true when it
// was accepted.
inline bool LoadTestModel(const std::unique_ptr<KerasModel>& model, ModelFileType type) {
  static ScratchFolder folder;
  const std::string path = folder.path() + "model" + std::to_string(type) + ".mdl";
  pemu::DiagCapture quiet;
  return model->save_binary_weights(path) == 0 && AnalyzedAudio::LoadModelFile(path, type) == 1;
}

// Leaves the classifier of `type` without a model.
inline void UnloadTestModel(ModelFileType type) {
  pemu::DiagCapture quiet;
  AnalyzedAudio::LoadModelFile("/nonexistent/model.mdl", type);
}
