#include "app/shell/qt/SchemeRedirects.h"

#include <algorithm>
#include <optional>

SchemeRedirects::SchemeRedirects(OriginPolicy pages) : pages_(std::move(pages)) {}

void SchemeRedirects::NoteRedirect(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (notes_.size() >= kMaxNotes) notes_.erase(notes_.begin());
  notes_.push_back({url, false});
}

void SchemeRedirects::NoteOwnScript(const std::string& url) {
  std::lock_guard lock(mutex_);
  // Past a client redirect to another site the interceptor cannot tell the
  // page's script from that site's 302.
  if (throughOtherSite_) return;
  auto note = std::find_if(notes_.begin(), notes_.end(),
                           [&](const Note& n) { return n.url == url && !n.ownScript; });
  if (note != notes_.end()) note->ownScript = true;
}

void SchemeRedirects::NoteFrameRequest(std::string_view url, bool clientRedirect) {
  if (!clientRedirect) return;
  const std::optional<std::string> origin = OriginOf(url);
  if (origin && pages_.IsAllowed(*origin)) return;
  std::lock_guard lock(mutex_);
  throughOtherSite_ = true;
  loadStartedSince_ = false;
}

void SchemeRedirects::NoteMainFrameLoadStarted() {
  std::lock_guard lock(mutex_);
  if (throughOtherSite_) loadStartedSince_ = true;
}

void SchemeRedirects::NoteMainFrameLoaded(std::string_view url, bool popupsOpen) {
  const std::optional<std::string> origin = OriginOf(url);
  if (!origin || !pages_.IsAllowed(*origin) || popupsOpen) return;
  std::lock_guard lock(mutex_);
  if (loadStartedSince_) throughOtherSite_ = loadStartedSince_ = false;
}

bool SchemeRedirects::CameByServerRedirect(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto note = std::find_if(notes_.begin(), notes_.end(), [&](const Note& n) { return n.url == url; });
  if (note == notes_.end()) return false;
  const bool server = !note->ownScript;
  notes_.erase(note);
  return server;
}
