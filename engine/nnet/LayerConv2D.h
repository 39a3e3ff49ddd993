// A 2-D convolution over a rows x cols x depth input, same-size output with
// zero padding, kernels centred at ((rows - 1) / 2, (cols - 1) / 2) and not
// flipped:
//   out[r][c][k] = act(bias[k] + sum_{a,b,d} w[a][b][d][k] in[r + a - cr][c + b - cc][d]).
#pragma once

#include <vector>

#include "engine/nnet/KerasLayer.h"

namespace keras {

class LayerConv2D : public Layer {
 public:
  LayerConv2D() : Layer('C') {}  // empty, to be read
  // weights[((a * kernelCols + b) * depth + d) * kernels + k]; border 's' or 'v'.
  LayerConv2D(char activation, int inputRows, int inputCols, int depth, int kernelRows,
              int kernelCols, int kernels, std::vector<double> weights, std::vector<double> bias,
              char border = 's');

  int read_sizes(ModelReader& in) override;
  int read_values(ModelReader& in) override;
  int64_t buffer_values() const override {
    return int64_t{m_nInputRows} * m_nInputCols * m_kernels_cnt;
  }
  void write_binary_weights(ModelWriter& out) const override;
  int compute_output(Tensor& t) override;
  int get_input_rows() const override { return m_rows; }
  int get_input_cols() const override { return m_cols; }
  int get_output_units() const override { return m_kernels_cnt; }
  void print_weights() const override;
  Shape input_shape() const override { return Shape::Volume(m_nInputRows, m_nInputCols, m_nDepth); }
  Shape output_shape(const Shape&) const override {
    return Shape::Volume(m_nInputRows, m_nInputCols, m_kernels_cnt);
  }
  bool is_valid() const override;

 private:
  int ReadMarker(ModelReader& in, char expected, const char* what);
  size_t KernelRows() const { return static_cast<size_t>(m_rows) * m_cols * m_nDepth; }

  char m_activation = 'r';
  int m_nInputRows = 0, m_nInputCols = 0, m_nDepth = 0;
  int m_rows = 0, m_cols = 0, m_kernels_cnt = 0;  // kernel height, width, count
  char m_border_mode = 's';
  std::vector<double> m_weights;
  std::vector<double> m_bias;
  std::vector<double> m_output;
};

}  // namespace keras
