// Header-based wave devices over a backend stream, in the manner of the
// Windows wave functions the recorder and player were designed around: the
// owner queues headers, and a header comes back marked WHDR_DONE when the
// device has filled it (capture) or played it (playback). There is no device
// thread: the owner's polling thread calls Service(), which moves sound
// between the stream and the queued headers. One thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "audio/device/AudioBackend.h"

struct WAVEHDR {
  uint8_t* lpData = nullptr;
  uint32_t dwBufferLength = 0;   // bytes
  uint32_t dwBytesRecorded = 0;  // capture: bytes filled; playback: bytes handed to the stream
  void* dwUser = nullptr;
  uint32_t dwFlags = 0;
};

constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

namespace wavedev {

class WaveDevice {
 public:
  virtual ~WaveDevice() = default;
  int PrepareHeader(WAVEHDR* header);
  int UnprepareHeader(WAVEHDR* header);  // kError while the header is queued
  // Stop at once; every queued header comes back done.
  virtual int Reset() = 0;

 protected:
  int Queue(WAVEHDR* header);
  void CompleteFront();
  void CompleteAll();

  std::deque<WAVEHDR*> m_queue;
};

class WaveInDevice : public WaveDevice {
 public:
  // The default input device; null with status kUnavailable or kBadFormat.
  static std::unique_ptr<WaveInDevice> Open(const WAVEFORMATEX& format, int& status);

  int AddBuffer(WAVEHDR* header);  // to be filled
  int Start();
  int Reset() override;
  // Fill queued headers with what has been captured, waiting at most
  // timeoutMs for sound: kOk, or kLost when the device is gone.
  int Service(int timeoutMs);

 private:
  explicit WaveInDevice(std::unique_ptr<CaptureStream> stream) : m_stream(std::move(stream)) {}
  std::unique_ptr<CaptureStream> m_stream;
  bool m_started = false;
};

class WaveOutDevice : public WaveDevice {
 public:
  // The default output device; null with status kUnavailable or kBadFormat.
  static std::unique_ptr<WaveOutDevice> Open(const WAVEFORMATEX& format, int& status);

  int Write(WAVEHDR* header);  // to be played after those queued before
  int Reset() override;
  // Hand queued sound to the stream, waiting at most timeoutMs for room, and
  // mark a header done once it has been heard: kOk, or kLost.
  int Service(int timeoutMs);

 private:
  explicit WaveOutDevice(std::unique_ptr<PlaybackStream> stream) : m_stream(std::move(stream)) {}
  std::unique_ptr<PlaybackStream> m_stream;
};

}  // namespace wavedev
