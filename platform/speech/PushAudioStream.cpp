/*
 * A bounded queue of tagged byte pieces between a writer and a reader, guarded by one mutex. Write
 * appends or refuses at once, Read waits on arrived_ and takes from the front, and Close wakes the
 * reader so that it can finish what is queued. A refused write leaves a mark that travels with the
 * next accepted piece.
 */
#include "platform/speech/PushAudioStream.h"

#include <algorithm>

namespace pemu::speech {

PushAudioStream::PushAudioStream(AudioFormat format, std::size_t capacityBytes)
    : format_(format), capacity_(capacityBytes) {}

bool PushAudioStream::Write(const void* data, std::size_t bytes, std::uint64_t tag) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The min keeps the unsigned subtraction from wrapping. With a capacity of 100 and 90 held, 10
    // bytes fit and 11 are refused.
    if (bytes > capacity_ - std::min(capacity_, held_)) {
      lostPending_ = true;
      return false;
    }
    // An empty write queues no piece, so a pending loss mark waits for real bytes.
    if (bytes == 0) return true;
    const auto* from = static_cast<const std::uint8_t*>(data);
    pieces_.push_back({tag, lostPending_, std::vector<std::uint8_t>(from, from + bytes)});
    lostPending_ = false;
    held_ += bytes;
    written_ += bytes;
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

std::size_t PushAudioStream::Read(void* to, std::size_t maxBytes, std::chrono::milliseconds limit,
                                  ReadInfo* info) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [this] { return !pieces_.empty() || closed_; });
  if (pieces_.empty()) return 0;
  const std::uint64_t tag = pieces_.front().tag;
  if (info) *info = {tag, pieces_.front().lostBefore};
  auto* out = static_cast<std::uint8_t*>(to);
  std::size_t moved = 0;
  while (moved < maxBytes && !pieces_.empty()) {
    Piece& piece = pieces_.front();
    if (piece.tag != tag || (moved > 0 && piece.lostBefore)) break;
    // Cleared once reported, so a piece read in several parts tells of its loss only with the
    // first.
    piece.lostBefore = false;
    const std::size_t n = std::min(maxBytes - moved, piece.bytes.size() - piece.read);
    std::copy_n(piece.bytes.begin() + static_cast<std::ptrdiff_t>(piece.read), n, out + moved);
    piece.read += n;
    moved += n;
    if (piece.read == piece.bytes.size()) pieces_.pop_front();
  }
  held_ -= moved;
  return moved;
}

bool PushAudioStream::Ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && pieces_.empty();
}

std::uint64_t PushAudioStream::BytesWritten() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace pemu::speech
