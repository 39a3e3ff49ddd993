/*
 * Builds XML by appending to the single string m_text, with no tree and no check of nesting.
 * Callers must therefore pair Open with Close and finish each StartTag with EndStartTag or
 * EndEmptyTag. Texts are escaped, but tag and attribute names are copied as given.
 */
#include "app/lesson/XmlWriter.h"

#include <charconv>

#include "platform/text/XmlEscape.h"

void XmlWriter::Element(std::string_view tag, int64_t value) {
  Open(tag);
  AppendInteger(value);
  Close(tag);
}

void XmlWriter::Element(std::string_view tag, std::string_view text) {
  Open(tag);
  m_text += pemu::XmlEscape(text);
  Close(tag);
}

void XmlWriter::Open(std::string_view tag) {
  m_text += '<';
  m_text += tag;
  m_text += '>';
}

void XmlWriter::Close(std::string_view tag) {
  m_text += "</";
  m_text += tag;
  m_text += '>';
}

void XmlWriter::Separate() {
  // The blank goes before a value rather than after it, so a list has none at its end: 90, 75 is
  // written "90", then " 75".
  if (!m_firstValue) m_text += ' ';
  m_firstValue = false;
}

void XmlWriter::Value(int64_t value) {
  Separate();
  AppendInteger(value);
}

void XmlWriter::Value(std::string_view text) {
  Separate();
  m_text += pemu::XmlEscape(text);
}

void XmlWriter::FixedValue(double value, int decimals) {
  Separate();
  AppendFixed(value, decimals);
}

void XmlWriter::StartTag(std::string_view tag) {
  m_text += '<';
  m_text += tag;
}

void XmlWriter::Attribute(std::string_view name, int64_t value) {
  m_text += ' ';
  m_text += name;
  m_text += "='";
  AppendInteger(value);
  m_text += '\'';
}

void XmlWriter::Attribute(std::string_view name, std::string_view text) {
  m_text += ' ';
  m_text += name;
  m_text += "='";
  // Escaped for an attribute, since a bare quote in the text would end the value early.
  m_text += pemu::XmlEscape(text, pemu::XmlPlace::kAttribute);
  m_text += '\'';
}

void XmlWriter::RatioAttribute(std::string_view name, double value) {
  m_text += ' ';
  m_text += name;
  m_text += "='";
  // Six decimals, so 0.5 is written as 0.500000.
  AppendFixed(value, 6);
  m_text += '\'';
}

void XmlWriter::AppendInteger(int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char digits[24];
  m_text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void XmlWriter::AppendFixed(double value, int decimals) {
  // Sign, 309 digits and point take 311 characters, which leaves room for at most 89 decimals.
  char digits[400];  // the widest double in fixed notation with a few decimals
  m_text.append(
      digits,
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr);
}
