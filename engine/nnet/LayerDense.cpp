/*
 * Reads, writes and evaluates a fully connected layer. Weights lie in one row per input, each
 * holding that input's weight to every output, and the file keeps this layout in brackets,
 * followed by a bias row. read_sizes checks and stores the dimensions, and read_values then
 * allocates and fills from them. Single inputs and blocks use separate output buffers, and both
 * paths add the bias after the weighted sums and then activate.
 */
#include "engine/nnet/LayerDense.h"

#include <cblas.h>

#include "platform/base/Diagnostics.h"

namespace keras {

// Members are initialised in the order the class declares them. The output is therefore sized from
// m_bias, already filled by then; the parameter has been moved from.
LayerDense::LayerDense(char activation, int inputs, int outputs, std::vector<double> weights,
                       std::vector<double> bias)
    : Layer('D'),
      m_activation(activation),
      m_nInputs(inputs),
      m_nOutputs(outputs),
      m_weights(std::move(weights)),
      m_bias(std::move(bias)),
      m_output(m_bias.size()) {}

// The output count is read from the bias parameter before it is moved, which holds because
// m_nOutputs is declared ahead of m_bias.
LayerDense::LayerDense(char activation, const std::vector<std::vector<double>>& rows,
                       std::vector<double> bias)
    : Layer('D'),
      m_activation(activation),
      m_nInputs(static_cast<int>(rows.size())),
      m_nOutputs(static_cast<int>(bias.size())),
      m_bias(std::move(bias)),
      m_output(m_bias.size()) {
  for (const auto& row : rows) {
    if (row.size() != m_bias.size()) m_nOutputs = -1;  // ragged: not valid
    m_weights.insert(m_weights.end(), row.begin(), row.end());
  }
}

// The counts are tested for being positive before the conversion to size_t, where a negative one
// would turn into a huge number.
bool LayerDense::is_valid() const {
  return m_nInputs > 0 && m_nOutputs > 0 && IsKnownActivation(m_activation, true) &&
         m_weights.size() == static_cast<size_t>(m_nInputs) * m_nOutputs &&
         m_bias.size() == static_cast<size_t>(m_nOutputs) && m_output.size() == m_bias.size();
}

// Returns -1 without a message when the bytes run out; the model reports that after the load
// fails.
int LayerDense::ReadMarker(ModelReader& in, char expected) {
  char got;
  if (!in.ReadByte(got)) return -1;
  if (got == expected) return 0;
  pemu::DiagError() << "ERROR in LayerDense::load_binary_weights(). Expect '" << expected
                    << "', but got:" << got << "\n";
  return -1;
}

// Allocates nothing, so the model can still refuse the layer cheaply. For 3 inputs and 2 outputs,
// 4 rows of 10 bytes must remain: with 39 bytes left, 39 / 10 = 3 is less than 4 and the layer is
// refused.
int LayerDense::read_sizes(ModelReader& in) {
  int32_t inputs, outputs;
  if (!in.ReadByte(m_activation)) return -1;
  if (!IsKnownActivation(m_activation, true)) {
    ReportUnknownActivation(m_activation);
    return -1;
  }
  if (!in.ReadInt(inputs) || !in.ReadInt(outputs)) return -1;
  if (inputs <= 0 || outputs <= 0 || inputs > kMaxValues || outputs > kMaxValues) {
    pemu::DiagError() << "ERROR in LayerDense::load_binary_weights(), bad sizes: inputs=" << inputs
                      << ", outputs=" << outputs << "\n";
    return -1;
  }
  // The weight rows and the bias row, 4 * outputs + 2 bytes each, must be in the file.
  if (int64_t{inputs} + 1 > in.Remaining() / (4 * int64_t{outputs} + 2)) {
    pemu::DiagError()
        << "ERROR in LayerDense::load_binary_weights(), the file is too short for inputs=" << inputs
        << ", outputs=" << outputs << "\n";
    return -1;
  }
  m_nInputs = inputs;
  m_nOutputs = outputs;
  return 0;
}

// Needs the sizes from a successful read_sizes. The block buffer is not allocated here;
// compute_rows grows it on demand.
int LayerDense::read_values(ModelReader& in) {
  const int outputs = m_nOutputs;
  m_weights.assign(static_cast<size_t>(m_nInputs) * outputs, 0.0);
  m_bias.assign(outputs, 0.0);
  m_output.assign(outputs, 0.0);
  for (int j = 0; j < m_nInputs; ++j) {
    // Row j holds the weights from input j to all outputs, the layout both evaluation paths
    // expect.
    double* row = &m_weights[static_cast<size_t>(j) * outputs];
    if (ReadMarker(in, '[') < 0 || !in.ReadFloats(row, outputs) || ReadMarker(in, ']') < 0) {
      return -1;
    }
  }
  const bool bias =
      ReadMarker(in, '[') == 0 && in.ReadFloats(m_bias.data(), outputs) && ReadMarker(in, ']') == 0;
  return bias ? 0 : -1;
}

void LayerDense::write_binary_weights(ModelWriter& out) const {
  out.WriteByte(m_activation);
  out.WriteInt(m_nInputs);
  out.WriteInt(m_nOutputs);
  for (int j = 0; j < m_nInputs; ++j) {
    out.WriteByte('[');
    out.WriteFloats(&m_weights[static_cast<size_t>(j) * m_nOutputs], m_nOutputs);
    out.WriteByte(']');
  }
  out.WriteByte('[');
  out.WriteFloats(m_bias.data(), m_nOutputs);
  out.WriteByte(']');
}

// With weight rows {1, 2} and {3, 4} and input (10, 1), the sums become 10 + 3 = 13 and 20 + 4 =
// 24 before bias and activation.
int LayerDense::compute_output(Tensor& t) {
  if (t.dims != 1 || !t.data || t.size_x != m_nInputs) return -1;
  double* out = m_output.data();
  // The buffer still holds the last result, and the loop below only adds to it.
  std::fill(out, out + m_nOutputs, 0.0);
  // Input by input, so each sum runs over the inputs in order and the
  // inner loop walks one contiguous weight row.
  for (int j = 0; j < m_nInputs; ++j) {
    const double x = t.data[j];
    const double* w = &m_weights[static_cast<size_t>(j) * m_nOutputs];
    for (int i = 0; i < m_nOutputs; ++i) out[i] += w[i] * x;
  }
  for (int i = 0; i < m_nOutputs; ++i) out[i] += m_bias[i];
  Activate(m_activation, out, m_nOutputs);
  t = Tensor::Vector(out, m_nOutputs);
  return 0;
}

int LayerDense::compute_rows(TensorRows& t) {
  if (t.rows <= 0 || t.cols != m_nInputs || !t.data) return -1;
  const size_t values = static_cast<size_t>(t.rows) * m_nOutputs;
  // Only ever grows: a smaller block later uses the front of the buffer, so repeated blocks need
  // no new allocation.
  if (m_rowsOutput.size() < values) m_rowsOutput.resize(values);
  // Taken after the resize, which may move the buffer.
  double* out = m_rowsOutput.data();
  // out = x w: the rows of x are the inputs, w holds one row per input.
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, t.rows, m_nOutputs, m_nInputs, 1.0,
              t.data, m_nInputs, m_weights.data(), m_nOutputs, 0.0, out, m_nOutputs);
  // The product ran with a factor of 0 on the old contents, so the buffer needed no clearing.
  // Activation goes row by row, so Activate sees the outputs of one input at a time, just as in
  // compute_output.
  for (int r = 0; r < t.rows; ++r) {
    double* row = out + static_cast<size_t>(r) * m_nOutputs;
    for (int i = 0; i < m_nOutputs; ++i) row[i] += m_bias[i];
    Activate(m_activation, row, m_nOutputs);
  }
  // The column count becomes the output count, which the next layer checks against its inputs.
  t = {t.rows, m_nOutputs, out};
  return 0;
}

void UseOneBlasThread() { openblas_set_num_threads(1); }

void LayerDense::print_weights() const {
  pemu::DiagOutput() << "Dense Layer weights:\n";
  for (int j = 0; j < m_nInputs; ++j) {
    PrintValues(&m_weights[static_cast<size_t>(j) * m_nOutputs], m_nOutputs);
  }
  pemu::DiagOutput() << "Bias:\n";
  PrintValues(m_bias.data(), m_nOutputs);
  pemu::DiagOutput() << "=====Dense Layer weights=====\n";
}

}  // namespace keras
