/*
 * Captures sound through two headers: Record queues both at the device, and the polling thread
 * services the device, copies each filled header into a CWaveBuffer at the queue's tail and hands
 * the header back. Stop marks the queue complete and resets the device. A failed poll also ends
 * the take and sets m_bLost, which makes the next Open close the old device first. Locks nest in
 * one order, m_PollMutex before m_Mutex or m_IdleMutex.
 */
#include "audio/WaveIn.h"

#include <cstring>
#include <new>

namespace {

constexpr int kReadTimeoutMs = 20;

}  // namespace

CWaveIn::CWaveIn() {
  // Before the first take the queue counts as complete, so a reader has nothing to wait for.
  m_BufferVector.SetNoMoreBufferToAdd(true);
  InitListOfHeader();
}

CWaveIn::~CWaveIn() {
  Close();
  FreeListOfBuffer();
  FreeListOfHeader();
  {
    std::lock_guard lock(m_IdleMutex);
    m_bQuit = true;
  }
  m_IdleWake.notify_all();
  if (m_pThread.joinable()) m_pThread.join();
}

int CWaveIn::Open() {
  // Close locks m_PollMutex itself and that mutex is not recursive, so this comes before the lock.
  if (m_bLost) Close();
  std::lock_guard lock(m_PollMutex);
  if (m_hWaveIn) return 0;
  m_bLost = false;
  int status = wavedev::kOk;
  m_hWaveIn = wavedev::WaveInDevice::Open(m_Wave.GetFormat(), status);
  return m_hWaveIn ? 0 : status;
}

bool CWaveIn::Record(UINT bytes) {
  if (!Stop()) return false;
  std::lock_guard lock(m_PollMutex);
  FreeListOfBuffer();
  FreeListOfHeader();
  m_nBufferBytes = bytes;
  // Starting from 1, the two AddNewHeader calls below take slot 0 and then slot 1.
  m_nHeader = 1;
  wavedev::WaveInDevice* device = m_hWaveIn.get();
  if (!device || bytes == 0 || !AddNewHeader(device) || !AddNewHeader(device) || IsError(device->Start())) {
    if (device) device->Reset();
    FreeListOfBuffer();
    FreeListOfHeader();
    return false;
  }
  {
    // Set under the mutex the idle thread sleeps with, so the change cannot fall between its test
    // and its sleep and be missed.
    std::lock_guard idle(m_IdleMutex);
    m_bRecording = true;
    m_BufferVector.SetNoMoreBufferToAdd(false);
  }
  if (!m_pThread.joinable()) m_pThread = std::thread(CheckRountine, this);
  m_IdleWake.notify_all();
  return true;
}

bool CWaveIn::Stop() {
  m_bRecording = false;  // a poll in progress gives the device up soon
  std::lock_guard lock(m_PollMutex);
  if (!m_hWaveIn) return true;
  m_BufferVector.SetNoMoreBufferToAdd(true);
  return !IsError(m_hWaveIn->Reset());
}

bool CWaveIn::Close() {
  const bool stopped = Stop();
  std::lock_guard lock(m_PollMutex);
  if (!m_hWaveIn) return stopped;
  FreeListOfHeader();  // the device must let go of the headers before it goes
  m_hWaveIn.reset();
  return stopped;
}

bool CWaveIn::AddNewHeader(wavedev::WaveInDevice* device) {
  m_nHeader = m_nHeader == 1 ? 0 : m_nHeader + 1;
  WAVEHDR& header = m_Headers[m_nHeader];
  // An array already there has the right size, because Record frees both headers before it changes
  // m_nBufferBytes.
  if (!header.lpData) header.lpData = new BYTE[m_nBufferBytes];
  std::memset(header.lpData, 0, m_nBufferBytes);
  header.dwBufferLength = m_nBufferBytes;
  header.dwFlags = 0;
  header.dwUser = this;
  return !IsError(device->PrepareHeader(&header)) && !IsError(device->AddBuffer(&header));
}

bool CWaveIn::AddNewBuffer(WAVEHDR* header) {
  try {
    CWaveBuffer* buffer = m_BufferVector.GetRecycledBuffer();
    if (!buffer) buffer = new CWaveBuffer;
    try {
      buffer->CopyBuffer(header->lpData, header->dwBytesRecorded);
    } catch (...) {
      // The buffer is not in the queue yet, so nothing else would free it.
      delete buffer;
      throw;
    }
    m_BufferVector.AddTail(buffer);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CWaveIn::FreeListOfBuffer() {
  std::lock_guard lock(m_Mutex);
  m_BufferVector.ResetRecyleCounters();
  return m_BufferVector.RemoveAllBuffers();
}

void CWaveIn::FreeListOfHeader() {
  for (WAVEHDR& header : m_Headers) {
    if (m_hWaveIn && (header.dwFlags & WHDR_PREPARED)) m_hWaveIn->UnprepareHeader(&header);
    delete[] header.lpData;
    header = WAVEHDR{};
  }
}

void CWaveIn::InitListOfHeader() {
  for (WAVEHDR& header : m_Headers) header = WAVEHDR{};
}

UINT CWaveIn::CheckRountine(CWaveIn* self) {
  for (;;) {
    while (self->m_bRecording) self->myCallBackProc();
    std::unique_lock lock(self->m_IdleMutex);
    self->m_IdleWake.wait(lock, [self] { return self->m_bRecording || self->m_bQuit; });
    // Looked at only between takes; the destructor therefore calls Close, which clears
    // m_bRecording, before it sets m_bQuit.
    if (self->m_bQuit) return 1;
  }
}

int CWaveIn::myCallBackProc() {
  std::lock_guard lock(m_PollMutex);
  if (!m_hWaveIn || !m_bRecording) return 0;
  if (IsError(m_hWaveIn->Service(kReadTimeoutMs))) {
    // The device is gone: end the take so that readers do not wait for sound
    // that will never come.
    m_bRecording = false;
    m_bLost = true;
    m_BufferVector.SetNoMoreBufferToAdd(true);
    return 0;
  }
  for (WAVEHDR& header : m_Headers) {
    if (!(header.dwFlags & WHDR_DONE)) continue;
    m_hWaveIn->UnprepareHeader(&header);
    // When memory runs out only this block of sound is dropped; the header is queued again and the
    // take goes on.
    if (header.dwBytesRecorded) AddNewBuffer(&header);
    std::memset(header.lpData, 0, header.dwBufferLength);
    header.dwFlags = 0;
    header.dwUser = this;
    // Testing m_bRecording after each header lets a waiting Stop have the lock sooner.
    if (IsError(m_hWaveIn->PrepareHeader(&header)) || IsError(m_hWaveIn->AddBuffer(&header)) || !m_bRecording) {
      return 0;
    }
  }
  return 1;
}
