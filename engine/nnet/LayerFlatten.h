// Turns a rows x cols x depth input into one vector, depth fastest.
#pragma once

#include <vector>

#include "nnet/KerasLayer.h"

namespace keras {

class LayerFlatten : public Layer {
 public:
  LayerFlatten() : Layer('F') {}  // empty, to be read
  LayerFlatten(int rows, int cols, int depth);

  int load_binary_weights(ModelReader& in) override;
  void write_binary_weights(ModelWriter& out) const override;
  int compute_output(Tensor& t) override;
  int get_input_rows() const override { return 0; }
  int get_input_cols() const override { return 0; }
  int get_output_units() const override { return 0; }
  void print_weights() const override;
  Shape input_shape() const override { return Shape::Volume(m_nRows, m_nCols, m_nDepth); }
  Shape output_shape(const Shape&) const override {
    return Shape::Vector(static_cast<int>(m_output.size()));
  }
  bool is_valid() const override { return !m_output.empty(); }

 private:
  bool SetSizes(int rows, int cols, int depth);

  int m_nRows = 0, m_nCols = 0, m_nDepth = 0;
  std::vector<double> m_output;
};

}  // namespace keras
