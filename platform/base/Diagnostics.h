// The one sink for diagnostic text that the libraries write to the standard
// error or output stream. Everything is written as UTF-8 bytes to the narrow
// stream, so wide and narrow output never mix on one stream. Tests can capture
// what is written.
//
//   pemu::DiagError() << "AnalyzedAudio::Align(): Error, n = " << n << "\n";
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace pemu {

enum class DiagStream { kError, kOutput };

// Writes UTF-8 text to the stream (or to the installed capture).
void DiagWrite(DiagStream stream, std::string_view utf8);

// Collects text and writes it in one piece when destroyed. Numbers are
// formatted in the classic locale, whatever the process locale is.
class DiagLine {
 public:
  explicit DiagLine(DiagStream stream);
  ~DiagLine();
  DiagLine(const DiagLine&) = delete;
  DiagLine& operator=(const DiagLine&) = delete;

  template <typename T>
  DiagLine& operator<<(const T& value) {
    buffer_ << value;
    return *this;
  }
  DiagLine& operator<<(std::wstring_view text);
  DiagLine& operator<<(const std::wstring& text) { return *this << std::wstring_view(text); }
  DiagLine& operator<<(const wchar_t* text) { return *this << std::wstring_view(text); }

 private:
  DiagStream stream_;
  std::ostringstream buffer_;
};

inline DiagLine DiagError() { return DiagLine(DiagStream::kError); }
inline DiagLine DiagOutput() { return DiagLine(DiagStream::kOutput); }

// While alive, diagnostics of both streams are appended to text() instead of
// being written out. Captures do not nest; the sink is process-wide.
class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::string text() const;  // both streams, in order of writing
  std::string error() const;
  std::string output() const;
  void Clear();

  struct State;

 private:
  State* state_;
};

}  // namespace pemu
