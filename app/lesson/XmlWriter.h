// The writer of the replies' XML. The page reads the replies byte for byte,
// so they are written by hand rather than by an XML library: elements follow
// each other without white space, attribute values stand in single quotes,
// numbers are printed independently of the process locale and every text goes
// through pemu::XmlEscape.
//
//   XmlWriter w;
//   w.Element("number_of_words", 3);              // <number_of_words>3</number_of_words>
//   w.OpenList("word_scores");
//   for (int score : scores) w.Value(score);
//   w.CloseList("word_scores");                   // <word_scores>90 75 80</word_scores>
//   w.StartTag("Tone");
//   w.Attribute("Type", 2);
//   w.EndEmptyTag();                              // <Tone Type='2'/>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class XmlWriter {
 public:
  explicit XmlWriter(size_t reserve = 0) { m_text.reserve(reserve); }

  // <tag>value</tag>; text is escaped.
  void Element(std::string_view tag, int64_t value);
  void Element(std::string_view tag, std::string_view text);

  // <tag>, </tag>.
  void Open(std::string_view tag);
  void Close(std::string_view tag);

  // A list: <tag>, values separated by single blanks, </tag>. StartValues
  // alone starts a run of values outside any element.
  void OpenList(std::string_view tag) {
    Open(tag);
    StartValues();
  }
  void StartValues() { m_firstValue = true; }
  void Value(int64_t value);
  void Value(std::string_view text);            // escaped
  void FixedValue(double value, int decimals);  // as "%.<decimals>f"
  void CloseList(std::string_view tag) { Close(tag); }
  // The list of valueOf(i) for i = 0 .. count - 1.
  template <typename ValueOf>
  void List(std::string_view tag, int count, ValueOf valueOf) {
    OpenList(tag);
    for (int i = 0; i < count; ++i) Value(valueOf(i));
    CloseList(tag);
  }

  // An element with attributes: <tag name='value' ...> or <tag .../>.
  void StartTag(std::string_view tag);
  void Attribute(std::string_view name, int64_t value);
  void Attribute(std::string_view name, std::string_view text);  // escaped
  void RatioAttribute(std::string_view name, double value);      // as "%f"
  void EndStartTag() { m_text += '>'; }
  void EndEmptyTag() { m_text += "/>"; }

  const std::string& Text() const { return m_text; }
  std::string Take() { return std::move(m_text); }

 private:
  void Separate();
  void AppendInteger(int64_t value);
  void AppendFixed(double value, int decimals);

  std::string m_text;
  bool m_firstValue = true;
};
