#include "PushAudioStream.h"

#include <algorithm>

namespace pemu::speech {

PushAudioStream::PushAudioStream(AudioFormat format, std::size_t capacityBytes)
    : format_(format), capacity_(capacityBytes) {}

bool PushAudioStream::Write(const void* data, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || bytes > capacity_ - std::min(capacity_, bytes_.size())) return false;
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), from, from + bytes);
  }
  arrived_.notify_all();
  return true;
}

void PushAudioStream::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

std::size_t PushAudioStream::Read(void* to, std::size_t maxBytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [this] { return !bytes_.empty() || closed_; });
  const std::size_t n = std::min(maxBytes, bytes_.size());
  std::copy_n(bytes_.begin(), n, static_cast<std::uint8_t*>(to));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool PushAudioStream::Ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && bytes_.empty();
}

}  // namespace pemu::speech
