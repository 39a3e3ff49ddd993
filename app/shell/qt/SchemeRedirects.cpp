#include "app/shell/qt/SchemeRedirects.h"

#include <algorithm>

void SchemeRedirects::NoteRedirect(const QByteArray& url) {
  std::lock_guard lock(mutex_);
  if (notes_.size() >= kMaxNotes) notes_.erase(notes_.begin());
  notes_.push_back({url, false});
}

void SchemeRedirects::NoteOwnScript(const QByteArray& url) {
  std::lock_guard lock(mutex_);
  auto note = std::find_if(notes_.begin(), notes_.end(),
                           [&](const Note& n) { return n.url == url && !n.ownScript; });
  if (note != notes_.end()) note->ownScript = true;
}

bool SchemeRedirects::CameByServerRedirect(const QByteArray& url) {
  std::lock_guard lock(mutex_);
  auto note = std::find_if(notes_.begin(), notes_.end(), [&](const Note& n) { return n.url == url; });
  if (note == notes_.end()) return false;
  const bool server = !note->ownScript;
  notes_.erase(note);
  return server;
}
