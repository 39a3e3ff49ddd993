// A feed-forward network in the engine's model file format, evaluated layer
// by layer. The file (little-endian, no padding):
//
//   int32 version, int32 layer count L, then L records of
//   int32 layer number (informative), byte type code, the layer's body.
//
// A load succeeds only for a whole, well-formed file whose layers chain (each
// takes what the one before gives); anything else leaves the model empty,
// and an empty model refuses to evaluate. Models are built in memory and
// written with add_layer and save_binary_weights (tools, tests).
//
// What a load allocates is bounded by the file: the weights are in it, and
// the layers' output buffers together hold at most kOutputAllowance values
// plus one per byte of the file. Each layer is checked on its sizes (and the
// first against the caller's check) before anything of it is allocated; an
// allocation that fails all the same fails the load.
//
// A model that takes a vector also evaluates a block of vectors at once, one
// per row, as matrix products; each layer then keeps a block buffer too,
// grown to the largest block and bounded by kRowsAllowance values.
//
// Layers keep their output buffers: one evaluation at a time, and no load
// while one runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nnet/KerasLayer.h"
#include "engine/nnet/Tensor.h"

class KerasModel {
 public:
  // Output values any model may hold beyond one per byte of its file.
  static constexpr int64_t kOutputAllowance = int64_t{1} << 20;
  // Values of one layer's block buffer: blocks of wide layers take fewer rows.
  static constexpr int64_t kRowsAllowance = int64_t{1} << 20;

  // Judges the first layer once its sizes are read, before anything is
  // allocated; a layer it refuses fails the load (it reports why).
  using FirstLayerCheck = std::function<bool(const keras::Layer& first)>;

  KerasModel() = default;
  ~KerasModel();
  KerasModel(const KerasModel&) = delete;
  KerasModel& operator=(const KerasModel&) = delete;

  // 0, or -1 (reported; the model left empty).
  int load_binary_weights(const std::string& path, bool verbose = false,
                          const FirstLayerCheck& check = {});
  int load_binary_data(std::string_view bytes, bool verbose = false,
                       const FirstLayerCheck& check = {});
  // Runs every layer on t, which then views the last layer's output. -1 when
  // the model is empty, t does not have the model's input shape, or a layer
  // fails (t is then left at the last good layer's output).
  int compute_output(Tensor& t, bool verbose = false);
  // Runs every layer on a block of inputs, one per row; t then views the
  // last layer's outputs, one row per input, each what compute_output gives
  // for that input up to rounding. -1 when the model is empty or does not
  // take vectors of t's width, or t has no rows or more than get_max_rows().
  int compute_rows(TensorRows& t);
  // The most rows compute_rows takes at once (at least 1).
  int get_max_rows() const;

  bool is_loaded() const { return !m_layers.empty(); }
  int get_version() const { return m_nVersion; }
  int get_layer_count() const { return static_cast<int>(m_layers.size()); }
  const keras::Layer& get_layer(int i) const { return *m_layers[i]; }
  keras::Shape get_input_shape() const { return m_inputShape; }
  keras::Shape get_output_shape() const { return m_outputShape; }
  void print_weights() const;
  void clear();

  // Building a model for writing.
  void set_version(int version) { m_nVersion = version; }
  // Appends a layer; -1 (reported, layer dropped) when it is not valid or
  // does not take the current output.
  int add_layer(std::unique_ptr<keras::Layer> layer);
  std::string save_binary_data() const;
  int save_binary_weights(const std::string& path) const;  // 0 or -1

 private:
  int ReadLayers(keras::ModelReader& in, bool verbose, const FirstLayerCheck& check);

  int m_nVersion = -1;
  std::vector<std::unique_ptr<keras::Layer>> m_layers;
  keras::Shape m_inputShape, m_outputShape;
  int64_t m_nWidestOutput = 0;  // the largest output buffer of a layer, in values
};
