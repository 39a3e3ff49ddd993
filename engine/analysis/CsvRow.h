// Rows of comma-separated numbers and texts, as the engine's training-data and
// diagnostic writers give them. Numbers come out alike whatever the locale of
// the process or of the stream: reals as printf "%g" writes them in the C
// locale (general format, six significant digits), integers as integers.
//
//   CsvRow row;
//   row << 'a' << 0.25 << 3;  // "a,0.25,3"
//   row.WriteTo(stream);      // the row and a line end; the row is empty again
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// The one formatter of real numbers: "%g" in the C locale.
void AppendNumber(std::string& out, double value);
void AppendInteger(std::string& out, long long value);
std::string FormatNumber(double value);

// What a row writes as a number; a char is a symbol, written as it is.
template <typename T>
concept RowNumber =
    std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>;

class CsvRow {
 public:
  explicit CsvRow(std::string_view separator = ",") : m_separator(separator) {}

  template <RowNumber T>
  CsvRow& operator<<(T value) {
    Separate();
    if constexpr (std::is_integral_v<T>) {
      AppendInteger(m_text, static_cast<long long>(value));
    } else {
      AppendNumber(m_text, static_cast<double>(value));
    }
    return *this;
  }
  // Texts and symbols as they are.
  CsvRow& operator<<(std::string_view text);
  CsvRow& operator<<(char symbol) { return *this << std::string_view(&symbol, 1); }

  template <typename T, size_t N>
  CsvRow& AddValues(std::span<T, N> values) {
    for (const T& v : values) *this << v;
    return *this;
  }
  // A one-hot target of `places` places: "1" at `at` and "0" elsewhere (all
  // "0" when `at` is no place).
  CsvRow& AddOneHot(int places, int at);

  const std::string& Text() const { return m_text; }
  // Writes the row and a line end, and starts the next row.
  void WriteTo(std::ostream& out);

 private:
  void Separate();

  std::string m_separator;
  std::string m_text;
  bool m_bEmpty = true;
};
