// Largest value of each pool rows x pool cols block, per depth; the rows and
// columns left over at the end are ignored.
#pragma once

#include <vector>

#include "engine/nnet/KerasLayer.h"

namespace keras {

class LayerMaxPooling : public Layer {
 public:
  LayerMaxPooling() : Layer('M') {}  // empty, to be read
  LayerMaxPooling(int inputRows, int inputCols, int depth, int poolRows, int poolCols);

  int read_sizes(ModelReader& in) override;
  int read_values(ModelReader& in) override;
  int64_t buffer_values() const override {
    return int64_t{m_nOutputRows} * m_nOutputCols * m_nDepth;
  }
  void write_binary_weights(ModelWriter& out) const override;
  int compute_output(Tensor& t) override;
  int get_input_rows() const override { return 0; }
  int get_input_cols() const override { return 0; }
  int get_output_units() const override { return 0; }
  void print_weights() const override;
  Shape input_shape() const override { return Shape::Volume(m_nInputRows, m_nInputCols, m_nDepth); }
  Shape output_shape(const Shape&) const override {
    return Shape::Volume(m_nOutputRows, m_nOutputCols, m_nDepth);
  }
  bool is_valid() const override { return !m_output.empty(); }

 private:
  // Takes the sizes when they are valid; allocates nothing.
  bool SetSizes(int inputRows, int inputCols, int depth, int poolRows, int poolCols);

  int m_nInputRows = 0, m_nInputCols = 0, m_nDepth = 0;
  int m_nPoolRows = 0, m_nPoolCols = 0;
  int m_nOutputRows = 0, m_nOutputCols = 0;
  std::vector<double> m_output;
};

}  // namespace keras
