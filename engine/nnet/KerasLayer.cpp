/*
 * Moves the numbers of a layer body between little-endian bytes and doubles, and holds the size
 * check and activation functions that layers share. A short read fails without consuming bytes and
 * sets m_bHitEnd, which stays set.
 */
#include "engine/nnet/KerasLayer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/base/Diagnostics.h"

namespace keras {

bool ModelReader::ReadInt(int32_t& value) {
  if (Remaining() < 4) {
    m_bHitEnd = true;
    return false;
  }
  uint32_t u = 0;
  // Going through uint8_t stops a byte of 0x80 or more from sign-extending over the higher bits.
  // Bytes 01 02 00 00 give 513 on any host.
  for (int i = 0; i < 4; ++i) u |= uint32_t(static_cast<uint8_t>(m_bytes[m_pos + i])) << (8 * i);
  m_pos += 4;
  value = static_cast<int32_t>(u);
  return true;
}

bool ModelReader::ReadByte(char& value) {
  if (Remaining() < 1) {
    m_bHitEnd = true;
    return false;
  }
  value = m_bytes[m_pos++];
  return true;
}

bool ModelReader::ReadFloats(double* out, int64_t count) {
  // Dividing the bytes left, not multiplying count, avoids overflow: with 10 bytes left, 10 / 4 =
  // 2, so a count of 3 is refused. The ReadInt calls below then cannot run short.
  if (count < 0 || Remaining() / 4 < count) {
    m_bHitEnd = true;
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    int32_t bits;
    ReadInt(bits);
    out[i] = std::bit_cast<float>(bits);
  }
  return true;
}

void ModelWriter::WriteInt(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void ModelWriter::WriteFloats(const double* values, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    WriteInt(std::bit_cast<int32_t>(static_cast<float>(values[i])));
}

int64_t CheckedProduct(std::initializer_list<int64_t> factors, int64_t limit) {
  int64_t product = 1;
  for (int64_t f : factors) {
    // Tests before multiplying, so the product cannot overflow, and f <= 0 comes first to keep
    // zero out of the division. With limit 100 and factors 20 and 6, 20 > 100 / 6 = 16 gives -1.
    if (f <= 0 || product > limit / f) return -1;
    product *= f;
  }
  return product;
}

bool IsKnownActivation(char code, bool allowSoftmax) {
  return code == 'r' || code == 'g' || code == 't' || (allowSoftmax && code == 'x');
}

void ReportUnknownActivation(char code) {
  pemu::DiagError() << "Activation type:[" << code << "] not defined!\n";
  pemu::DiagError() << "Please add its implementation before use.\n";
}

void Activate(char code, double* v, int64_t n) {
  // An unknown code leaves the values unchanged, so codes must be checked beforehand with
  // IsKnownActivation.
  switch (code) {
    case 'r':
      for (int64_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0);
      break;
    case 'g':
      for (int64_t i = 0; i < n; ++i) v[i] = 1.0 / (1.0 + std::exp(-v[i]));
      break;
    case 't':
      for (int64_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
      break;
    case 'x': {
      if (n <= 0) break;
      // Subtracting the maximum leaves the result unchanged but makes the largest term exp(0) = 1,
      // so large finite inputs do not overflow and the sum is at least 1. Values 1000 and 1000
      // give 0.5 each.
      const double top = *std::max_element(v, v + n);
      double sum = 0.0;
      for (int64_t i = 0; i < n; ++i) sum += (v[i] = std::exp(v[i] - top));
      for (int64_t i = 0; i < n; ++i) v[i] /= sum;
      break;
    }
  }
}

}  // namespace keras
