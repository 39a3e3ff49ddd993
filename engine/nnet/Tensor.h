// The values passed from one network layer to the next: a view, owning
// nothing. Each layer points it at its own output buffer; the input of an
// evaluation points at the caller's array. Values are contiguous: a 2-D
// tensor holds size_x rows of size_y values, a 3-D tensor size_x rows of
// size_y columns of size_z values (depth fastest).
#pragma once

struct Tensor {
  int dims = -1;  // 1, 2 or 3; -1 when empty
  int size_x = 0;
  int size_y = 0;
  int size_z = 0;
  const double* data = nullptr;

  static Tensor Vector(const double* values, int n) { return {1, n, 0, 0, values}; }
  static Tensor Matrix(const double* values, int rows, int cols) {
    return {2, rows, cols, 0, values};
  }
  static Tensor Volume(const double* values, int rows, int cols, int depth) {
    return {3, rows, cols, depth, values};
  }

  long size() const;  // number of values
  // Writes the tensor to the diagnostic output.
  void print() const;
};

// Writes one line "[v0 v1 ...]" to the diagnostic output.
void PrintValues(const double* values, long count);
