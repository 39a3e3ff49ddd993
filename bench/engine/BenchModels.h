// Dense networks with random weights in place of the engine's trained models,
// whose real sizes are not known here, and their loading through a model file:
//
//   std::mt19937 rng(195);
//   LoadBenchModel(*RandomDenseModel(rng, {195, 512, 512, 111}), FrameClassifierEnglish);
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerDense.h"
#include "platform/base/Diagnostics.h"

namespace bench {

// Layers from sizes[0] inputs through to sizes.back() outputs: ReLU between,
// softmax at the end; weights of variance 1/inputs, small biases.
inline std::unique_ptr<KerasModel> RandomDenseModel(std::mt19937& rng,
                                                    std::initializer_list<int> sizes) {
  auto model = std::make_unique<KerasModel>();
  model->set_version(1);
  const std::vector<int> n(sizes);
  for (size_t i = 0; i + 1 < n.size(); ++i) {
    std::normal_distribution<double> weight(0.0, 1.0 / std::sqrt(static_cast<double>(n[i])));
    std::vector<double> w(static_cast<size_t>(n[i]) * n[i + 1]), b(n[i + 1]);
    for (double& v : w) v = weight(rng);
    for (double& v : b) v = 0.1 * weight(rng);
    const char activation = i + 2 == n.size() ? 'x' : 'r';
    model->add_layer(std::make_unique<keras::LayerDense>(activation, n[i], n[i + 1], w, b));
  }
  return model;
}

// The model written to a file of this process under /tmp, removed again when
// this goes out of scope.
class TempModelFile {
 public:
  explicit TempModelFile(const KerasModel& model)
      : m_path("/tmp/pemu_bench_" + std::to_string(::getpid()) + "_" +
               std::to_string(s_count++) + ".mdl"),
        m_written(model.save_binary_weights(m_path) == 0) {}
  ~TempModelFile() { std::remove(m_path.c_str()); }
  TempModelFile(const TempModelFile&) = delete;
  TempModelFile& operator=(const TempModelFile&) = delete;

  const std::string& path() const { return m_path; }
  bool written() const { return m_written; }

 private:
  static inline int s_count = 0;
  std::string m_path;
  bool m_written;
};

// Loads the model into the engine's classifier of `type`: true when accepted.
inline bool LoadBenchModel(const KerasModel& model, ModelFileType type) {
  const TempModelFile file(model);
  pemu::DiagCapture quiet;
  return file.written() && AnalyzedAudio::LoadModelFile(file.path(), type) == 1;
}

}  // namespace bench
