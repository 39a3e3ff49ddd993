/*
 * Counts and prints the values a tensor views, choosing the layout by dims. Matrices and volumes
 * are printed one innermost run at a time through PrintValues; a tensor whose dims is not 1, 2 or
 * 3 counts as zero values and prints nothing.
 */
#include "engine/nnet/Tensor.h"

#include "platform/base/Diagnostics.h"

long Tensor::size() const {
  switch (dims) {
    case 1: return size_x;
    // The cast comes first so that the product is formed in long, not int.
    case 2: return static_cast<long>(size_x) * size_y;
    case 3: return static_cast<long>(size_x) * size_y * size_z;
  }
  return 0;
}

void PrintValues(const double* values, long count) {
  pemu::DiagLine line(pemu::DiagStream::kOutput);
  line << "[";
  for (long i = 0; i < count; ++i) line << (i ? " " : "") << values[i];
  line << "]\n";
}

void Tensor::print() const {
  if (dims == 1) {
    pemu::DiagOutput() << "1-Dimension Tensor: size_x=" << size_x << "\n";
    PrintValues(data, size_x);
  } else if (dims == 2) {
    pemu::DiagOutput() << "2-Dimension Tensor: size_x=" << size_x << ", size_y=" << size_y << "\n";
    for (int x = 0; x < size_x; ++x) PrintValues(data + static_cast<long>(x) * size_y, size_y);
  } else if (dims == 3) {
    pemu::DiagOutput() << "3-Dimension Tensor: size_x=" << size_x << ", size_y=" << size_y
                       << ", size_z=" << size_z << "\n";
    for (int x = 0; x < size_x; ++x) {
      pemu::DiagOutput() << "Row:" << x << "\n";
      for (int y = 0; y < size_y; ++y) {
        // With size_y = 3 and size_z = 4, row 1, column 2 starts at (1 * 3 + 2) * 4 = 20.
        PrintValues(data + (static_cast<long>(x) * size_y + y) * size_z, size_z);
      }
    }
  }
}
