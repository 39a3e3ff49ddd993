// PCM audio handed to a speech recogniser while it is being recorded. The
// program writes, the recogniser's backend reads on a thread of its own; both
// sides may run at once. Once closed, the stream takes no more bytes and ends
// when the reader has taken what it holds.
//
// Every write carries a tag (the program's take generation), which the
// backend hands back with the results of that audio, so that results of an
// earlier take can be told apart. A read never mixes tags. The stream holds
// at most its capacity: a write that does not fit is dropped whole and never
// waits, and the reader learns of the loss with the next bytes it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/SampleRate.h"

namespace pemu::speech {

struct AudioFormat {
  int samplesPerSecond = pemu::kSampleRate;
  int bitsPerSample = 16;  // signed little-endian samples
  int channels = 1;
};

class PushAudioStream {
 public:
  // One minute of 16-bit mono sound.
  static constexpr std::size_t kDefaultCapacity = 60 * pemu::kSampleRate * 2;

  // What a read learns besides the bytes.
  struct ReadInfo {
    std::uint64_t tag = 0;  // of the bytes read
    bool lost = false;      // bytes were dropped just before them
  };

  explicit PushAudioStream(AudioFormat format = {}, std::size_t capacityBytes = kDefaultCapacity);
  PushAudioStream(const PushAudioStream&) = delete;
  PushAudioStream& operator=(const PushAudioStream&) = delete;

  const AudioFormat& Format() const { return format_; }

  // Appends bytes for the reader. A write after Close, or one that would hold
  // more than the capacity while the reader lags behind, is dropped whole:
  // false.
  bool Write(const void* data, std::size_t bytes, std::uint64_t tag = 0);
  void Close();

  // Moves up to maxBytes of one tag into `to`, waiting at most `limit` for
  // the first byte: the count moved, 0 when none came in time or the stream
  // has ended. Bytes that follow a loss are never read together with bytes
  // before it.
  std::size_t Read(void* to, std::size_t maxBytes, std::chrono::milliseconds limit,
                   ReadInfo* info = nullptr);
  bool Ended() const;  // closed and read to the end
  // Bytes accepted by Write so far (read or not).
  std::uint64_t BytesWritten() const;

 private:
  struct Piece {
    std::uint64_t tag;
    bool lostBefore;
    std::vector<std::uint8_t> bytes;
    std::size_t read = 0;
  };

  const AudioFormat format_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Piece> pieces_;
  std::size_t held_ = 0;  // unread bytes
  std::uint64_t written_ = 0;
  bool lostPending_ = false;  // the next accepted write follows a loss
  bool closed_ = false;
};

}  // namespace pemu::speech
