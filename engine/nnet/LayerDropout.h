// Dropout only matters in training: at evaluation it passes its input on.
#pragma once

#include "engine/nnet/KerasLayer.h"
#include "platform/base/Diagnostics.h"

namespace keras {

// Has no body in the file, so its record is just the number and the type code.
class LayerDropout : public Layer {
 public:
  LayerDropout() : Layer('O') {}

  int read_sizes(ModelReader&) override { return 0; }
  int read_values(ModelReader&) override { return 0; }
  // Takes nothing from the load's memory budget and does not lower the row limit.
  int64_t buffer_values() const override { return 0; }
  void write_binary_weights(ModelWriter&) const override {}
  // The tensor stays on the previous layer's buffer.
  int compute_output(Tensor&) override { return 0; }
  int compute_rows(TensorRows&) override { return 0; }
  int get_input_rows() const override { return 0; }
  int get_input_cols() const override { return 0; }
  int get_output_units() const override { return 0; }
  void print_weights() const override { pemu::DiagOutput() << "Dropout Layer has no weights:\n"; }
  // The unset shape lets it follow any layer.
  Shape input_shape() const override { return Shape(); }
  // Passing the shape through means the next layer is checked against the one before the dropout.
  Shape output_shape(const Shape& input) const override { return input; }
  bool is_valid() const override { return true; }
};

}  // namespace keras
