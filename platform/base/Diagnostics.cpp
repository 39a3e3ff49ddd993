/*
 * Sends diagnostic text to stderr or stdout, or into a capture while one is installed. DiagLine
 * gathers a whole statement in its own buffer, and its destructor hands it to DiagWrite in one
 * call. One mutex guards both the capture pointer and the captured strings, so pieces from
 * different threads do not interleave.
 */
#include "platform/base/Diagnostics.h"

#include <cstdio>
#include <locale>
#include <mutex>

#include "platform/base/Text.h"

namespace pemu {

struct DiagCapture::State {
  std::string all, error, output;
};

namespace {

std::mutex g_mutex;
DiagCapture::State* g_capture = nullptr;

}  // namespace

void DiagWrite(DiagStream stream, std::string_view utf8) {
  std::lock_guard lock(g_mutex);
  if (g_capture) {
    g_capture->all.append(utf8);
    (stream == DiagStream::kError ? g_capture->error : g_capture->output).append(utf8);
    return;
  }
  FILE* out = stream == DiagStream::kError ? stderr : stdout;
  std::fwrite(utf8.data(), 1, utf8.size(), out);
  // Flushed at once, so the text is out even if the program dies right after.
  std::fflush(out);
}

DiagLine::DiagLine(DiagStream stream) : stream_(stream) { buffer_.imbue(std::locale::classic()); }

DiagLine::~DiagLine() { DiagWrite(stream_, buffer_.str()); }

DiagLine& DiagLine::operator<<(std::wstring_view text) {
  buffer_ << WideToUtf8(text);
  return *this;
}

DiagCapture::DiagCapture() : state_(new State) {
  std::lock_guard lock(g_mutex);
  g_capture = state_;
}

DiagCapture::~DiagCapture() {
  {
    std::lock_guard lock(g_mutex);
    // Only the installed capture removes itself; if a newer one has replaced it, that one stays in
    // place.
    if (g_capture == state_) g_capture = nullptr;
  }
  delete state_;
}

std::string DiagCapture::text() const {
  std::lock_guard lock(g_mutex);
  return state_->all;
}

std::string DiagCapture::error() const {
  std::lock_guard lock(g_mutex);
  return state_->error;
}

std::string DiagCapture::output() const {
  std::lock_guard lock(g_mutex);
  return state_->output;
}

void DiagCapture::Clear() {
  std::lock_guard lock(g_mutex);
  state_->all.clear();
  state_->error.clear();
  state_->output.clear();
}

}  // namespace pemu
