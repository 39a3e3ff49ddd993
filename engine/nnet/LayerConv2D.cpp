/*
 * Reads, writes and evaluates a convolution layer. Weights are kept as kernel rows: one row per
 * kernel cell and input depth, holding one weight for each kernel, and the file stores the same
 * rows between brackets, with the bias row last. When loading, read_sizes must succeed before
 * read_values, which allocates from the sizes it stored. Evaluation writes into the layer's own
 * output buffer and points the tensor at it.
 */
#include "engine/nnet/LayerConv2D.h"

#include "platform/base/Diagnostics.h"

namespace keras {

LayerConv2D::LayerConv2D(char activation, int inputRows, int inputCols, int depth, int kernelRows,
                         int kernelCols, int kernels, std::vector<double> weights,
                         std::vector<double> bias, char border)
    : Layer('C'),
      m_activation(activation),
      m_nInputRows(inputRows),
      m_nInputCols(inputCols),
      m_nDepth(depth),
      m_rows(kernelRows),
      m_cols(kernelCols),
      m_kernels_cnt(kernels),
      m_border_mode(border),
      m_weights(std::move(weights)),
      m_bias(std::move(bias)) {
  // Sizes that fail the check leave the output buffer empty, which is_valid then turns into a
  // refusal.
  const int64_t outputs = CheckedProduct({inputRows, inputCols, kernels}, kMaxValues);
  if (outputs > 0) m_output.assign(outputs, 0.0);
}

// The checked product is tested before KernelRows is used, so the size comparison works on a
// bounded value. A 3x3 kernel over depth 2 with 4 kernels needs 3 * 3 * 2 * 4 = 72 weights and 4
// biases.
bool LayerConv2D::is_valid() const {
  return IsKnownActivation(m_activation, false) &&
         CheckedProduct({m_rows, m_cols, m_nDepth, m_kernels_cnt}, kMaxValues) > 0 &&
         !m_output.empty() && m_weights.size() == KernelRows() * m_kernels_cnt &&
         m_bias.size() == static_cast<size_t>(m_kernels_cnt);
}

// Running out of bytes gives -1 silently, as the model reports that case; only a wrong byte is
// reported here.
int LayerConv2D::ReadMarker(ModelReader& in, char expected, const char* what) {
  char got;
  if (!in.ReadByte(got)) return -1;
  if (got == expected) return 0;
  pemu::DiagError() << "ERROR in LayerConv2D::load_binary_weights()" << what << ". Expect '"
                    << expected << "', but got:" << got << "\n";
  return -1;
}

int LayerConv2D::read_sizes(ModelReader& in) {
  if (!in.ReadByte(m_activation)) return -1;
  if (!IsKnownActivation(m_activation, false)) {
    ReportUnknownActivation(m_activation);
    return -1;
  }
  int32_t v[7];  // input rows, cols, depth; kernel rows, cols, depth, count
  for (int32_t& x : v) {
    if (!in.ReadInt(x)) return -1;
  }
  if (!in.ReadByte(m_border_mode)) return -1;
  const int64_t outputs = CheckedProduct({v[0], v[1], v[6]}, kMaxValues);
  const int64_t kernelRows = CheckedProduct({v[3], v[4], v[5]}, kMaxValues);
  // The depth is in the file twice, for the input and for the kernels. The two must agree, because
  // only one is stored.
  if (outputs < 0 || kernelRows < 0 || v[2] <= 0 || v[6] > kMaxValues || v[5] != v[2]) {
    pemu::DiagError() << "ERROR in LayerConv2D::load_binary_weights(), bad sizes: input " << v[0]
                      << "x" << v[1] << "x" << v[2] << ", kernels " << v[3] << "x" << v[4] << "x"
                      << v[5] << "x" << v[6] << "\n";
    return -1;
  }
  // The kernel rows and the bias row take 4 bytes per value plus two brackets each. For 3x3x2
  // cells and 4 kernels that is 19 rows of 18 bytes, 342 in all. This keeps the weight allocation
  // in proportion to the file.
  if (kernelRows + 1 > in.Remaining() / (4 * int64_t{v[6]} + 2)) {
    pemu::DiagError() << "ERROR in LayerConv2D::load_binary_weights(), the file is too short for "
                      << kernelRows << " kernel rows of " << v[6] << "\n";
    return -1;
  }
  // Stored only once every check has passed.
  m_nInputRows = v[0], m_nInputCols = v[1], m_nDepth = v[2];
  m_rows = v[3], m_cols = v[4], m_kernels_cnt = v[6];
  return 0;
}

// Rows arrive with depth varying fastest, then kernel column, then kernel row, which is the order
// compute_output indexes them in.
int LayerConv2D::read_values(ModelReader& in) {
  const int64_t kernelRows = static_cast<int64_t>(KernelRows());
  m_weights.assign(kernelRows * m_kernels_cnt, 0.0);
  m_bias.assign(m_kernels_cnt, 0.0);
  m_output.assign(buffer_values(), 0.0);
  for (int64_t row = 0; row < kernelRows; ++row) {
    if (ReadMarker(in, '[', "") < 0 ||
        !in.ReadFloats(&m_weights[row * m_kernels_cnt], m_kernels_cnt) ||
        ReadMarker(in, ']', "") < 0) {
      return -1;
    }
  }
  const char* bias = " - Reading bias";
  const bool ok = ReadMarker(in, '[', bias) == 0 && in.ReadFloats(m_bias.data(), m_kernels_cnt) &&
                  ReadMarker(in, ']', bias) == 0;
  return ok ? 0 : -1;
}

void LayerConv2D::write_binary_weights(ModelWriter& out) const {
  out.WriteByte(m_activation);
  // The depth appears twice on purpose, matching the input and kernel depths that read_sizes
  // compares.
  for (int x : {m_nInputRows, m_nInputCols, m_nDepth, m_rows, m_cols, m_nDepth, m_kernels_cnt}) {
    out.WriteInt(x);
  }
  out.WriteByte(m_border_mode);
  for (size_t row = 0; row < KernelRows(); ++row) {
    out.WriteByte('[');
    out.WriteFloats(&m_weights[row * m_kernels_cnt], m_kernels_cnt);
    out.WriteByte(']');
  }
  out.WriteByte('[');
  out.WriteFloats(m_bias.data(), m_kernels_cnt);
  out.WriteByte(']');
}

int LayerConv2D::compute_output(Tensor& t) {
  if (t.dims != 3 || !t.data || Shape::Of(t) != input_shape()) return -1;
  if (m_border_mode == 'v') {
    pemu::DiagError() << "ERROR! keras2CPP does not support 'Valid' padding mode.\n";
  }
  const int K = m_kernels_cnt, D = m_nDepth;
  // For an even size the centre falls on the lower middle cell: 3 gives 1, while 4 also gives 1,
  // so a 4-row kernel reaches one row up and two down.
  const int centreRow = (m_rows - 1) / 2, centreCol = (m_cols - 1) / 2;
  for (int r = 0; r < m_nInputRows; ++r) {
    for (int c = 0; c < m_nInputCols; ++c) {
      double* out = &m_output[(static_cast<size_t>(r) * m_nInputCols + c) * K];
      // Assigning the bias also wipes the previous evaluation's result from the buffer.
      for (int k = 0; k < K; ++k) out[k] = m_bias[k];
      for (int a = 0; a < m_rows; ++a) {
        // At r = 0 with a 3-row kernel, a = 0 gives y = -1. Skipping the row equals adding zeros,
        // and keeps the input pointer inside the data.
        const int y = r + a - centreRow;
        if (y < 0 || y >= m_nInputRows) continue;  // zero padding
        for (int b = 0; b < m_cols; ++b) {
          const int x = c + b - centreCol;
          if (x < 0 || x >= m_nInputCols) continue;
          const double* in = t.data + (static_cast<size_t>(y) * m_nInputCols + x) * D;
          // Start of the D * K weights of kernel cell (a, b); the kernel index runs fastest, so
          // the inner loop walks adjacent weights and outputs.
          const double* w = &m_weights[(static_cast<size_t>(a) * m_cols + b) * D * K];
          for (int d = 0; d < D; ++d) {
            for (int k = 0; k < K; ++k) out[k] += w[d * K + k] * in[d];
          }
        }
      }
    }
  }
  Activate(m_activation, m_output.data(), static_cast<int64_t>(m_output.size()));
  // The tensor is redirected only now, because the loops read the input through it until the end.
  t = Tensor::Volume(m_output.data(), m_nInputRows, m_nInputCols, K);
  return 0;
}

void LayerConv2D::print_weights() const {
  pemu::DiagOutput() << "Conv2D Layer weights:\n";
  for (size_t row = 0; row < KernelRows(); ++row) {
    PrintValues(&m_weights[row * m_kernels_cnt], m_kernels_cnt);
  }
  pemu::DiagOutput() << "Bias:\n";
  PrintValues(m_bias.data(), m_kernels_cnt);
  pemu::DiagOutput() << "=====Conv2D Layer weights=====\n";
}

}  // namespace keras
