// Records 16-bit mono PCM at 22050 Hz from the default input device into
// m_BufferVector, which readers follow while the take runs.
//
// Two capture headers take turns at the device; a polling thread of the
// recorder's own (started by the first Record, joined by the destructor)
// appends each filled header to the queue as a CWaveBuffer. Stop and a lost
// device mark the queue complete, so readers waiting for more wake up.
// Readers hold m_Mutex for each pass over the queue, so that a new take
// cannot delete buffers under them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/GuardedBufferVector.h"
#include "audio/Wave.h"
#include "audio/device/WaveDevice.h"

using UINT = unsigned int;

class CWaveIn {
 public:
  CWaveIn();
  virtual ~CWaveIn();
  CWaveIn(const CWaveIn&) = delete;
  CWaveIn& operator=(const CWaveIn&) = delete;

  // 0 when open already or now; -3 when the device cannot be opened. A
  // device that went away is opened anew.
  int Open();
  // Start a take with two capture headers of `bytes` each; the queue is
  // emptied and reopened. false when the device is not open or refuses.
  bool Record(UINT bytes);
  // End the take: the queue is complete, the header being filled is dropped.
  // true without a device.
  bool Stop();
  bool Close();
  CGuardedBufferVector& GetBufferVector() { return m_BufferVector; }

  std::recursive_mutex m_Mutex;
  CGuardedBufferVector m_BufferVector;

 private:
  bool AddNewHeader(wavedev::WaveInDevice* device);
  bool AddNewBuffer(WAVEHDR* header);
  bool FreeListOfBuffer();
  void FreeListOfHeader();
  void InitListOfHeader();
  static bool IsError(int result) { return result != wavedev::kOk; }
  static UINT CheckRountine(CWaveIn* self);
  int myCallBackProc();

  std::unique_ptr<wavedev::WaveInDevice> m_hWaveIn;
  int m_nHeader = 1;
  DWORD m_nBufferBytes = 0;
  WAVEHDR m_Headers[2];
  CWave m_Wave;  // supplies the capture format
  std::thread m_pThread;
  std::atomic<bool> m_bRecording{false};
  std::atomic<bool> m_bQuit{false};
  std::atomic<bool> m_bLost{false};  // the device went away during a take

  std::mutex m_PollMutex;  // one poll or one device operation at a time
  std::mutex m_IdleMutex;
  std::condition_variable m_IdleWake;  // the idle polling thread sleeps here
};
