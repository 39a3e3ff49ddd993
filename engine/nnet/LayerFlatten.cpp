/*
 * Turns a rows x cols x depth volume into a vector by copying it into the layer's own buffer. The
 * constructor and read_sizes share one size check, and the buffer is allocated only for sizes that
 * passed it.
 */
#include "engine/nnet/LayerFlatten.h"

#include <algorithm>

#include "platform/base/Diagnostics.h"

namespace keras {

LayerFlatten::LayerFlatten(int rows, int cols, int depth) : Layer('F') {
  if (SetSizes(rows, cols, depth)) m_output.assign(buffer_values(), 0.0);
}

// Stores the sizes only when their product is acceptable; otherwise the members stay as they were.
bool LayerFlatten::SetSizes(int rows, int cols, int depth) {
  if (CheckedProduct({rows, cols, depth}, kMaxValues) < 0) return false;
  m_nRows = rows, m_nCols = cols, m_nDepth = depth;
  return true;
}

int LayerFlatten::read_sizes(ModelReader& in) {
  int32_t v[3];
  for (int32_t& x : v) {
    if (!in.ReadInt(x)) return -1;
  }
  if (!SetSizes(v[0], v[1], v[2])) {
    pemu::DiagError() << "ERROR in LayerFlatten::load_binary_weights(), bad sizes: " << v[0] << "x"
                      << v[1] << "x" << v[2] << "\n";
    return -1;
  }
  return 0;
}

// Nothing to read; only the buffer is allocated, once the model has accepted the sizes.
int LayerFlatten::read_values(ModelReader&) {
  m_output.assign(buffer_values(), 0.0);
  return 0;
}

void LayerFlatten::write_binary_weights(ModelWriter& out) const {
  for (int x : {m_nRows, m_nCols, m_nDepth}) out.WriteInt(x);
}

int LayerFlatten::compute_output(Tensor& t) {
  if (t.dims != 3 || !t.data || Shape::Of(t) != input_shape()) return -1;
  // In a 2x3x4 volume, the value at (1, 2, 3) is at index (1 * 3 + 2) * 4 + 3 = 23, the last of
  // 24.
  std::copy(t.data, t.data + m_output.size(), m_output.begin());  // already depth fastest
  t = Tensor::Vector(m_output.data(), static_cast<int>(m_output.size()));
  return 0;
}

void LayerFlatten::print_weights() const {
  pemu::DiagOutput() << "Flatten Layer has no weights:\n";
}

}  // namespace keras
