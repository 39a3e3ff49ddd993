// Turns a rows x cols x depth input into one vector, depth fastest.
#pragma once

#include <vector>

#include "engine/nnet/KerasLayer.h"

namespace keras {

class LayerFlatten : public Layer {
 public:
  LayerFlatten() : Layer('F') {}  // empty, to be read
  LayerFlatten(int rows, int cols, int depth);

  int read_sizes(ModelReader& in) override;
  int read_values(ModelReader& in) override;
  int64_t buffer_values() const override { return int64_t{m_nRows} * m_nCols * m_nDepth; }
  void write_binary_weights(ModelWriter& out) const override;
  int compute_output(Tensor& t) override;
  int get_input_rows() const override { return 0; }
  int get_input_cols() const override { return 0; }
  int get_output_units() const override { return 0; }
  void print_weights() const override;
  Shape input_shape() const override { return Shape::Volume(m_nRows, m_nCols, m_nDepth); }
  Shape output_shape(const Shape&) const override {
    return Shape::Vector(static_cast<int>(buffer_values()));
  }
  bool is_valid() const override { return !m_output.empty(); }

 private:
  // Takes the sizes when they are valid; allocates nothing.
  bool SetSizes(int rows, int cols, int depth);

  int m_nRows = 0, m_nCols = 0, m_nDepth = 0;
  std::vector<double> m_output;
};

}  // namespace keras
