// PCM audio handed to a speech recogniser while it is being recorded. The
// program writes, the recogniser's backend reads on a thread of its own; both
// sides may run at once. Once closed, the stream takes no more bytes and ends
// when the reader has taken what it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace pemu::speech {

struct AudioFormat {
  int samplesPerSecond = 22050;
  int bitsPerSample = 16;  // signed little-endian samples
  int channels = 1;
};

class PushAudioStream {
 public:
  // One minute of 16-bit mono sound at 22050 Hz.
  static constexpr std::size_t kDefaultCapacity = 60 * 22050 * 2;

  explicit PushAudioStream(AudioFormat format = {}, std::size_t capacityBytes = kDefaultCapacity);
  PushAudioStream(const PushAudioStream&) = delete;
  PushAudioStream& operator=(const PushAudioStream&) = delete;

  const AudioFormat& Format() const { return format_; }

  // Appends bytes for the reader. A write after Close, or one that would hold
  // more than the capacity while the reader lags behind, is dropped whole:
  // false.
  bool Write(const void* data, std::size_t bytes);
  void Close();

  // Moves up to maxBytes into `to`, waiting at most `limit` for the first
  // byte: the count moved, 0 when none came in time or the stream has ended.
  std::size_t Read(void* to, std::size_t maxBytes, std::chrono::milliseconds limit);
  bool Ended() const;  // closed and read to the end

 private:
  const AudioFormat format_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::uint8_t> bytes_;
  bool closed_ = false;
};

}  // namespace pemu::speech
