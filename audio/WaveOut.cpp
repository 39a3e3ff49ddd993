/*
 * Plays a sound by copying it, turning the sample range into bytes and giving that range to the
 * device in one header that points straight into the copy. The polling thread then services the
 * device about every 10 ms until the header is done, and goes back to sleep on m_IdleWake. Because
 * headers point into the sound, StopLocked must run, with m_PollMutex held, before the sound is
 * replaced or the device dropped. Where both mutexes are held, m_PollMutex is taken first.
 */
#include "audio/WaveOut.h"

#include <algorithm>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

CWaveOut::~CWaveOut() {
  Close();
  {
    std::lock_guard lock(m_IdleMutex);
    m_bQuit = true;
  }
  m_IdleWake.notify_all();
  if (m_pThread.joinable()) m_pThread.join();
}

CWaveOut& CWaveOut::operator=(const CWaveOut& other) {
  if (this == &other) return *this;
  CWave sound;
  DWORD cur, end;
  {
    // The other player's lock is released before this one's is taken, so two players assigned to
    // each other at once cannot deadlock.
    std::lock_guard lock(other.m_PollMutex);
    sound = other.m_Wave;
    cur = other.m_nCurByte;
    end = other.m_nEndByte;
  }
  std::lock_guard lock(m_PollMutex);
  StopLocked();  // the headers must not point into the sound being replaced
  m_Wave = sound;
  m_nCurByte = cur;
  m_nEndByte = end;
  return *this;
}

int CWaveOut::Open() {
  std::lock_guard lock(m_PollMutex);
  if (m_hWaveOut) return 0;
  int status = wavedev::kOk;
  m_hWaveOut = wavedev::WaveOutDevice::Open(m_Wave.GetFormat(), status);
  return m_hWaveOut ? 0 : status;
}

bool CWaveOut::Play(const CWave& wave, DWORD firstSample, DWORD endSample) {
  {
    std::lock_guard lock(m_PollMutex);
    if (!m_hWaveOut) return false;
    // Silence the device before the sound it is playing is replaced.
    StopLocked();
    m_Wave = wave;
    // Samples 100 to 300 at 2 bytes each become bytes 200 to 600. The 64-bit products cannot wrap
    // before InitPlay cuts them to the length.
    const uint64_t align = std::max<uint16_t>(m_Wave.GetFormat().nBlockAlign, 1);
    if (!InitPlay(firstSample * align, endSample * align)) return false;
    // The first header takes the whole range, so the later rounds find nothing left and return
    // true.
    for (int i = 0; i < kSlots; ++i) {
      if (!AddNewHeader()) return false;
    }
    {
      // Under m_IdleMutex, so that the thread cannot miss the change between its test and its
      // sleep.
      std::lock_guard idle(m_IdleMutex);
      m_bPlaying = true;
    }
    if (!m_pThread.joinable()) m_pThread = std::thread(CheckRountine, this);
  }
  m_IdleWake.notify_all();
  return true;
}

bool CWaveOut::Stop() {
  std::lock_guard lock(m_PollMutex);
  return StopLocked();
}

bool CWaveOut::StopLocked() {
  if (!m_hWaveOut) return false;
  m_nCurByte = m_nEndByte;
  const bool reset = !IsError(m_hWaveOut->Reset());
  UnprepareAllHeader();
  m_bPlaying = false;
  return reset;
}

bool CWaveOut::Close() {
  std::lock_guard lock(m_PollMutex);
  if (!m_hWaveOut) return true;
  const bool stopped = StopLocked();
  m_hWaveOut.reset();
  return stopped;
}

bool CWaveOut::InitPlay(uint64_t firstByte, uint64_t endByte) {
  if (!StopLocked()) return false;
  const uint64_t length = m_Wave.GetNumOfSamples();
  endByte = std::min(endByte, length);
  // A range that is empty, reversed or beyond the sound plays nothing.
  firstByte = std::min(firstByte, endByte);
  m_nCurByte = static_cast<DWORD>(firstByte);
  m_nEndByte = static_cast<DWORD>(endByte);
  // The next header then goes into slot 0, the one myCallBackProc watches.
  m_nHeader = 2;
  return true;
}

bool CWaveOut::AddNewHeader() {
  if (GetBufferSize() == 0) return true;
  m_nHeader = m_nHeader == 2 ? 0 : m_nHeader + 1;
  WAVEHDR& header = m_Headers[m_nHeader];
  header = WAVEHDR{};
  header.lpData = const_cast<BYTE*>(m_Wave.GetBuffer()) + m_nCurByte;
  header.dwBufferLength = GetBufferSize();
  header.dwUser = this;
  if (IsError(m_hWaveOut->PrepareHeader(&header))) return false;
  if (IsError(m_hWaveOut->Write(&header))) {
    UnprepareOneHeader(m_nHeader);
    // Steps back to the slot before, from 0 round to 2, as if the header had never been taken.
    m_nHeader = m_nHeader == 0 ? 2 : m_nHeader - 1;
    return false;
  }
  m_nCurByte += header.dwBufferLength;
  return true;
}

void CWaveOut::UnprepareOneHeader(unsigned slot) {
  WAVEHDR& header = m_Headers[slot];
  if (!m_hWaveOut || !header.lpData) return;
  m_hWaveOut->UnprepareHeader(&header);
  header = WAVEHDR{};
}

void CWaveOut::UnprepareAllHeader() {
  for (unsigned slot = 0; slot < kSlots; ++slot) UnprepareOneHeader(slot);
}

unsigned CWaveOut::CheckRountine(CWaveOut* self) {
  std::unique_lock lock(self->m_IdleMutex);
  for (;;) {
    self->m_IdleWake.wait(lock, [self] { return self->m_bPlaying || self->m_bQuit; });
    if (self->m_bQuit) return 1;
    lock.unlock();
    while (self->m_bPlaying && self->myCallBackProc() == 1) {
      std::unique_lock pause(self->m_IdleMutex);
      // Only quitting cuts the pause short; a Stop is noticed when the loop tests m_bPlaying after
      // it.
      self->m_IdleWake.wait_for(pause, kPollInterval, [self] { return self->m_bQuit.load(); });
    }
    lock.lock();
  }
}

int CWaveOut::myCallBackProc() {
  std::lock_guard lock(m_PollMutex);
  if (!m_hWaveOut || !m_bPlaying) return 0;
  WAVEHDR& header = m_Headers[0];
  const bool lost = IsError(m_hWaveOut->Service(0));
  // A null lpData means the range was empty, so the play ends at the first poll.
  if (header.lpData && !(header.dwFlags & WHDR_DONE) && !lost) return 1;
  // The sound has ended, nothing was submitted, or the device went away.
  if (lost) m_hWaveOut->Reset();
  UnprepareOneHeader(0);
  m_bPlaying = false;
  return 0;
}
