// One layer of the engine's feed-forward networks, and the little-endian
// byte reader and writer of the model file's layer bodies.
//
// A body is read in two steps, so that a reader can refuse a layer on its
// sizes before anything is allocated: the sizes (each positive, the weights
// within the bytes left in the file, one output buffer within kMaxValues),
// then the values. Activation codes are checked with the sizes, so evaluation
// never meets an unknown one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/nnet/Tensor.h"

namespace keras {

// Largest output buffer of one layer, in values.
inline constexpr int64_t kMaxValues = int64_t{1} << 24;

// The shape of the data a layer takes or gives; dims -1 means any.
struct Shape {
  int dims = -1;
  int x = 0, y = 0, z = 0;
  static Shape Vector(int n) { return {1, n, 0, 0}; }
  static Shape Volume(int rows, int cols, int depth) { return {3, rows, cols, depth}; }
  static Shape Of(const Tensor& t) {
    return {t.dims, t.size_x, t.dims > 1 ? t.size_y : 0, t.dims > 2 ? t.size_z : 0};
  }
  bool operator==(const Shape&) const = default;
};

// Reads the model file's fields, never past its end.
class ModelReader {
 public:
  explicit ModelReader(std::string_view bytes) : m_bytes(bytes) {}

  bool ReadInt(int32_t& value);
  bool ReadByte(char& value);
  bool ReadFloats(double* out, int64_t count);  // float32 values, held as doubles
  int64_t Remaining() const { return static_cast<int64_t>(m_bytes.size() - m_pos); }
  int64_t Size() const { return static_cast<int64_t>(m_bytes.size()); }
  bool HitEnd() const { return m_bHitEnd; }  // a read wanted more than was left

 private:
  std::string_view m_bytes;
  size_t m_pos = 0;
  bool m_bHitEnd = false;
};

class ModelWriter {
 public:
  void WriteInt(int32_t value);
  void WriteByte(char value) { m_bytes.push_back(value); }
  void WriteFloats(const double* values, int64_t count);  // narrowed to float32
  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Product of the factors when every one is positive and the product stays
// within limit; -1 otherwise.
int64_t CheckedProduct(std::initializer_list<int64_t> factors, int64_t limit);

// Activation codes: 'r' relu, 'x' softmax (dense only), 'g' sigmoid, 't' tanh.
bool IsKnownActivation(char code, bool allowSoftmax);
// Writes the unknown-activation message.
void ReportUnknownActivation(char code);
void Activate(char code, double* values, int64_t count);

class Layer {
 public:
  explicit Layer(char code) : m_code(code) {}
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  char code() const { return m_code; }

  // Reads the body's sizes and codes and checks them, allocating nothing;
  // then read_values allocates the buffers and reads the weights. Each gives
  // 0, or -1 on a format error (reported) or a short read.
  virtual int read_sizes(ModelReader& in) = 0;
  virtual int read_values(ModelReader& in) = 0;
  int load_binary_weights(ModelReader& in) { return read_sizes(in) < 0 ? -1 : read_values(in); }
  // Values of the buffers that read_values allocates and the file does not
  // back (the layer's output), known once the sizes are read.
  virtual int64_t buffer_values() const = 0;
  virtual void write_binary_weights(ModelWriter& out) const = 0;
  // Replaces t with this layer's output; -1 (t unchanged) when t does not
  // have the layer's input shape.
  virtual int compute_output(Tensor& t) = 0;
  // Replaces t with this layer's output for each of its rows, each row
  // giving what compute_output gives for it up to rounding. -1 (t unchanged)
  // when the rows are not this layer's input, and for the layers of 3-D data,
  // which take one input at a time (no model that takes a vector holds them).
  virtual int compute_rows(TensorRows&) { return -1; }
  virtual int get_input_rows() const = 0;
  virtual int get_input_cols() const = 0;
  virtual int get_output_units() const = 0;
  virtual void print_weights() const = 0;

  // The input the layer takes (dims -1: whatever comes) and what it gives
  // for that input.
  virtual Shape input_shape() const = 0;
  virtual Shape output_shape(const Shape& input) const = 0;
  // Sizes, buffers and codes agree (a layer built in memory may not).
  virtual bool is_valid() const = 0;

 private:
  char m_code;
};

}  // namespace keras
