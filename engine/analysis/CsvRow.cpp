/*
 * Builds one line of text at a time: each field first goes through Separate, which puts the
 * separator before all but the first, and is then appended. WriteTo ends the line and resets the
 * row for reuse.
 */
#include "engine/analysis/CsvRow.h"

#include <charconv>
#include <ostream>

void AppendNumber(std::string& out, double value) {
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, error == std::errc() ? end : text);
}

void AppendInteger(std::string& out, long long value) {
  char text[24];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out.append(text, error == std::errc() ? end : text);
}

std::string FormatNumber(double value) {
  std::string text;
  AppendNumber(text, value);
  return text;
}

CsvRow& CsvRow::operator<<(std::string_view text) {
  Separate();
  m_text += text;
  return *this;
}

CsvRow& CsvRow::AddOneHot(int places, int at) {
  for (int k = 0; k < places; ++k) *this << (k == at ? 1 : 0);
  return *this;
}

void CsvRow::WriteTo(std::ostream& out) {
  m_text += '\n';
  out.write(m_text.data(), static_cast<std::streamsize>(m_text.size()));
  m_text.clear();
  m_bEmpty = true;
}

void CsvRow::Separate() {
  // The flag, not the text length, tells whether a field exists, so an empty first text followed
  // by 1 gives ",1".
  if (!m_bEmpty) m_text += m_separator;
  m_bEmpty = false;
}
