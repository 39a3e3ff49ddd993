// Model files, as the program loads a downloaded model: the reader, then one
// evaluation of a model it takes, and of a block of inputs when it takes a
// vector (when the evaluation is small enough to finish in a moment; a large
// model is no fault).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/nnet/KerasModel.h"
#include "engine/nnet/Tensor.h"
#include "platform/base/Diagnostics.h"

namespace {

constexpr int64_t kMaxInputs = 1 << 16;
constexpr int64_t kMaxWork = 20'000'000;  // multiply-adds of one evaluation

int64_t Volume(const keras::Shape& s) {
  return int64_t{s.x} * (s.dims > 1 ? s.y : 1) * (s.dims > 2 ? s.z : 1);
}

// Multiply-adds of one evaluation, roughly.
int64_t Work(const KerasModel& model) {
  int64_t work = 0;
  for (int i = 0; i < model.get_layer_count(); ++i) {
    const keras::Layer& layer = model.get_layer(i);
    const int64_t per = layer.code() == 'C' ? int64_t{layer.get_input_rows()} *
                                                   layer.get_input_cols() * layer.input_shape().z
                        : layer.code() == 'D' ? layer.get_input_cols()
                                              : 1;
    work += layer.buffer_values() * per + Volume(layer.input_shape());
  }
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pemu::DiagCapture quiet;
  KerasModel model;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (model.load_binary_data(bytes) != 0) {
    if (model.is_loaded() || model.get_layer_count() != 0) __builtin_trap();  // half loaded
    return 0;
  }
  const keras::Shape in = model.get_input_shape();
  if ((in.dims != 1 && in.dims != 3) || Volume(in) > kMaxInputs || Work(model) > kMaxWork) return 0;
  std::vector<double> input(Volume(in));
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>(data[i % size]) / 64 - 2;
  Tensor t = in.dims == 1 ? Tensor::Vector(input.data(), in.x)
                          : Tensor::Volume(input.data(), in.x, in.y, in.z);
  if (model.compute_output(t) != 0 || keras::Shape::Of(t) != model.get_output_shape()) {
    __builtin_trap();  // a model that loaded evaluates its own input shape
  }
  const int rows = std::min(3, model.get_max_rows());
  if (in.dims != 1 || Work(model) * rows > kMaxWork) return 0;
  std::vector<double> block(static_cast<size_t>(rows) * in.x);
  for (size_t i = 0; i < block.size(); ++i) block[i] = input[i % input.size()] * (1 + i / in.x);
  TensorRows r{rows, in.x, block.data()};
  if (model.compute_rows(r) != 0 || r.rows != rows ||
      keras::Shape::Vector(r.cols) != model.get_output_shape()) {
    __builtin_trap();  // nor a block of them
  }
  return 0;
}
