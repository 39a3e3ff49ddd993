/*
 * Pools a volume in two stages: the sizes are checked and stored first, and the output buffer is
 * allocated apart from them, by the constructor or by read_values. When a model is read,
 * read_sizes must therefore succeed before read_values. compute_output fills that buffer and
 * points the caller's tensor at it, so a result lasts only until the same layer is evaluated
 * again.
 */
#include "engine/nnet/LayerMaxPooling.h"

#include <algorithm>
#include <limits>

#include "platform/base/Diagnostics.h"

namespace keras {

LayerMaxPooling::LayerMaxPooling(int inputRows, int inputCols, int depth, int poolRows,
                                 int poolCols)
    : Layer('M') {
  if (SetSizes(inputRows, inputCols, depth, poolRows, poolCols)) m_output.assign(buffer_values(), 0.0);
}

bool LayerMaxPooling::SetSizes(int inputRows, int inputCols, int depth, int poolRows,
                               int poolCols) {
  // Pools larger than the input would leave nothing to pass on.
  if (CheckedProduct({inputRows, inputCols, depth}, kMaxValues) < 0 || poolRows <= 0 ||
      poolCols <= 0 || poolRows > inputRows || poolCols > inputCols) {
    // Refused before a member is written, so the earlier sizes stay in force.
    return false;
  }
  m_nInputRows = inputRows, m_nInputCols = inputCols, m_nDepth = depth;
  m_nPoolRows = poolRows, m_nPoolCols = poolCols;
  // Integer division drops incomplete blocks: 7 rows with a pool of 2 give 3 output rows, and
  // input row 6 is never read.
  m_nOutputRows = inputRows / poolRows;
  m_nOutputCols = inputCols / poolCols;
  return true;
}

int LayerMaxPooling::read_sizes(ModelReader& in) {
  int32_t v[5];
  for (int32_t& x : v) {
    if (!in.ReadInt(x)) return -1;
  }
  if (!SetSizes(v[0], v[1], v[2], v[3], v[4])) {
    pemu::DiagError() << "ERROR in LayerMaxPooling::load_binary_weights(), bad sizes: input "
                      << v[0] << "x" << v[1] << "x" << v[2] << ", pool " << v[3] << "x" << v[4]
                      << "\n";
    return -1;
  }
  return 0;
}

int LayerMaxPooling::read_values(ModelReader&) {
  m_output.assign(buffer_values(), 0.0);
  return 0;
}

void LayerMaxPooling::write_binary_weights(ModelWriter& out) const {
  for (int x : {m_nInputRows, m_nInputCols, m_nDepth, m_nPoolRows, m_nPoolCols}) out.WriteInt(x);
}

int LayerMaxPooling::compute_output(Tensor& t) {
  if (t.dims != 3 || !t.data || Shape::Of(t) != input_shape()) return -1;
  const int D = m_nDepth;
  for (int r = 0; r < m_nOutputRows; ++r) {
    for (int c = 0; c < m_nOutputCols; ++c) {
      double* out = &m_output[(static_cast<size_t>(r) * m_nOutputCols + c) * D];
      for (int d = 0; d < D; ++d) {
        // Starting at minus infinity lets a block of negative values keep its true maximum; a NaN
        // input loses the comparison below and is skipped.
        double best = -std::numeric_limits<double>::infinity();
        for (int a = 0; a < m_nPoolRows; ++a) {
          for (int b = 0; b < m_nPoolCols; ++b) {
            // With 2x2 pools, 4 input columns and depth 1, r = 1, c = 1, a = 0, b = 1 reads value
            // 2 * 4 + 2 + 1 = 11.
            const size_t at =
                (static_cast<size_t>(r * m_nPoolRows + a) * m_nInputCols + c * m_nPoolCols + b) *
                    D +
                d;
            best = std::max(best, t.data[at]);
          }
        }
        out[d] = best;
      }
    }
  }
  t = Tensor::Volume(m_output.data(), m_nOutputRows, m_nOutputCols, D);
  return 0;
}

void LayerMaxPooling::print_weights() const {
  pemu::DiagOutput() << "MaxPooling2D Layer has no weights:\n";
}

}  // namespace keras
