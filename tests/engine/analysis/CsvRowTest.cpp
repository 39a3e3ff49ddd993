// The writers' rows and their one number formatter: "%g" of the C locale,
// whatever locale the stream carries.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include "engine/analysis/CsvRow.h"

namespace {

// The reference value. snprintf follows the process's C locale, which is why the test first
// asserts that it is "C".
std::string PrintfG(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A locale that writes numbers with a decimal comma and groups thousands.
struct CommaDecimal : std::numpunct<char> {
  // Inserted straight into a stream with this facet, 0.25 would read "0,25" and 1234567
  // "1.234.567".
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(CsvRowFormatter, WritesRealsAsPrintfGInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  for (double v : {0.0, -0.5, 1e-5, 123456.0, 1234567.0, 0.1 + 0.2, 100.0, -1e-300, 2.5e10,
                   0.000123456789, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(FormatNumber(v), PrintfG(v)) << PrintfG(v);
  }
  // %g keeps six significant digits: the sum's tiny excess over 0.3 vanishes, and the seven digits
  // of 1234567 force an exponent.
  EXPECT_EQ(FormatNumber(0.1 + 0.2), "0.3");
  EXPECT_EQ(FormatNumber(1234567.0), "1.23457e+06");
  EXPECT_EQ(FormatNumber(1e-5), "1e-05");
}

TEST(CsvRowFormatter, RowsAreTheSameBytesThroughACommaDecimalStream) {
  auto write = [](std::ostream& out) {
    CsvRow row;
    // The integer keeps all seven digits, unlike a double of that value.
    row << 'a' << 0.25 << 1234567 << -0.5f << 123456.0;
    row.WriteTo(out);
    CsvRow spaced(", ");
    spaced << 1.5 << 2;
    spaced.WriteTo(out);
    CsvRow target;
    // Four fields with the 1 at zero-based position 2, giving 0,0,1,0.
    target.AddOneHot(4, 2);
    target.WriteTo(out);
  };
  std::ostringstream plain, comma;
  // The locale takes ownership of the facet and deletes it.
  comma.imbue(std::locale(std::locale::classic(), new CommaDecimal));
  write(plain);
  write(comma);
  EXPECT_EQ(plain.str(), "a,0.25,1234567,-0.5,123456\n1.5, 2\n0,0,1,0\n");
  EXPECT_EQ(comma.str(), plain.str());
}

}  // namespace
