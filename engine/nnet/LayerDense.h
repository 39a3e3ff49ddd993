// A fully connected layer: out[i] = act(sum_j w(j -> i) x[j] + bias[i]).
// One input is summed input by input; a block of inputs is one matrix
// product (OpenBLAS), whose sums run in another order.
#pragma once

#include <vector>

#include "engine/nnet/KerasLayer.h"

namespace keras {

class LayerDense : public Layer {
 public:
  LayerDense() : Layer('D') {}  // empty, to be read
  // weights[j * outputs + i] is the weight from input j to output i.
  LayerDense(char activation, int inputs, int outputs, std::vector<double> weights,
             std::vector<double> bias);
  // rows[j][i]: one row of output weights per input.
  LayerDense(char activation, const std::vector<std::vector<double>>& rows,
             std::vector<double> bias);

  int read_sizes(ModelReader& in) override;
  int read_values(ModelReader& in) override;
  int64_t buffer_values() const override { return m_nOutputs; }
  void write_binary_weights(ModelWriter& out) const override;
  int compute_output(Tensor& t) override;
  int compute_rows(TensorRows& t) override;
  int get_input_rows() const override { return 1; }
  int get_input_cols() const override { return m_nInputs; }
  int get_output_units() const override { return m_nOutputs; }
  void print_weights() const override;
  Shape input_shape() const override { return Shape::Vector(m_nInputs); }
  Shape output_shape(const Shape&) const override { return Shape::Vector(m_nOutputs); }
  bool is_valid() const override;

 private:
  int ReadMarker(ModelReader& in, char expected);

  char m_activation = 'r';
  int m_nInputs = 0;
  int m_nOutputs = 0;
  std::vector<double> m_weights;  // inputs x outputs
  std::vector<double> m_bias;
  std::vector<double> m_output;
  std::vector<double> m_rowsOutput;  // grows to the largest block evaluated
};

// Makes OpenBLAS, which evaluates the blocks, run every product on the
// calling thread rather than on threads of its own beside the engine's.
// Process-wide: call it only where no evaluation can run.
void UseOneBlasThread();

}  // namespace keras
