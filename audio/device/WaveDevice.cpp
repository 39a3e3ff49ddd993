/*
 * Passes sound between a backend stream and a queue of the caller's headers, moving it only inside
 * Service. Headers are worked on in the order queued and marked done as they leave the queue. Both
 * directions use dwBytesRecorded as the progress mark within a header. The queue holds bare
 * pointers, so a header and its data must stay alive until it is done.
 */
#include "audio/device/WaveDevice.h"

namespace wavedev {

int WaveDevice::PrepareHeader(WAVEHDR* header) {
  if (!header || !header->lpData) return kError;
  header->dwFlags |= WHDR_PREPARED;
  return kOk;
}

int WaveDevice::UnprepareHeader(WAVEHDR* header) {
  if (!header || (header->dwFlags & WHDR_INQUEUE)) return kError;
  header->dwFlags &= ~WHDR_PREPARED;
  return kOk;
}

int WaveDevice::Queue(WAVEHDR* header) {
  if (!header || !(header->dwFlags & WHDR_PREPARED) || (header->dwFlags & WHDR_INQUEUE)) return kError;
  // WHDR_PREPARED is kept, so a finished header can be queued again without another PrepareHeader.
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->dwBytesRecorded = 0;
  m_queue.push_back(header);
  return kOk;
}

// The queue must not be empty, as front() on an empty deque is undefined.
void WaveDevice::CompleteFront() {
  WAVEHDR* header = m_queue.front();
  m_queue.pop_front();
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

void WaveDevice::CompleteAll() {
  while (!m_queue.empty()) CompleteFront();
}

std::unique_ptr<WaveInDevice> WaveInDevice::Open(const WAVEFORMATEX& format, int& status) {
  std::unique_ptr<CaptureStream> stream = OpenCapture(format, status);
  if (!stream) return nullptr;
  return std::unique_ptr<WaveInDevice>(new WaveInDevice(std::move(stream)));
}

int WaveInDevice::AddBuffer(WAVEHDR* header) { return Queue(header); }

int WaveInDevice::Start() {
  const int status = m_stream->Start();
  m_started = status == kOk;
  return status;
}

// A partly filled header comes back done too, with dwBytesRecorded telling how much of it holds
// sound.
int WaveInDevice::Reset() {
  m_started = false;
  const int status = m_stream->Stop();
  CompleteAll();
  return status;
}

// Makes at most one read per call. A 4096-byte buffer that got 1000 bytes stays in front, and the
// next read asks for 3096 at offset 1000. After kLost the headers stay queued until Reset.
int WaveInDevice::Service(int timeoutMs) {
  if (!m_started || m_queue.empty()) return kOk;
  WAVEHDR* header = m_queue.front();
  const long got = m_stream->Read(header->lpData + header->dwBytesRecorded,
                                  header->dwBufferLength - header->dwBytesRecorded, timeoutMs);
  if (got < 0) return kLost;
  header->dwBytesRecorded += static_cast<uint32_t>(got);
  if (header->dwBytesRecorded == header->dwBufferLength) CompleteFront();
  return kOk;
}

std::unique_ptr<WaveOutDevice> WaveOutDevice::Open(const WAVEFORMATEX& format, int& status) {
  std::unique_ptr<PlaybackStream> stream = OpenPlayback(format, status);
  if (!stream) return nullptr;
  return std::unique_ptr<WaveOutDevice>(new WaveOutDevice(std::move(stream)));
}

int WaveOutDevice::Write(WAVEHDR* header) { return Queue(header); }

int WaveOutDevice::Reset() {
  const int status = m_stream->Stop();
  CompleteAll();
  return status;
}

int WaveOutDevice::Service(int timeoutMs) {
  // Feed the stream from the first header that still has bytes to give.
  for (WAVEHDR* header : m_queue) {
    // Handed over in full but perhaps not yet heard, so it stays queued while a later header is
    // fed.
    if (header->dwBytesRecorded == header->dwBufferLength) continue;
    const long put = m_stream->Write(header->lpData + header->dwBytesRecorded,
                                     header->dwBufferLength - header->dwBytesRecorded, timeoutMs);
    if (put < 0) return kLost;
    header->dwBytesRecorded += static_cast<uint32_t>(put);
    break;
  }
  const long pending = m_stream->Pending();
  if (pending < 0) return kLost;
  // Sound leaves the stream in order: once nothing is pending, every fully
  // handed-over header has been heard.
  if (pending == 0) {
    // If the stream ran dry partway through the second header, the first is completed and the
    // second stays.
    while (!m_queue.empty() && m_queue.front()->dwBytesRecorded == m_queue.front()->dwBufferLength) {
      CompleteFront();
    }
  }
  return kOk;
}

}  // namespace wavedev
