// Plays a range of a CWave on the default output device. The player keeps
// its own copy of the sound, so the caller may free its CWave once Play
// returns. A polling thread of the player's own (started by the first Play
// that reaches the device, joined by the destructor) feeds the device and
// notices the end of the sound. Play, Stop and the polls exclude one another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/Wave.h"
#include "audio/device/WaveDevice.h"

class CWaveOut {
 public:
  CWaveOut() = default;
  virtual ~CWaveOut();
  CWaveOut(const CWaveOut&) = delete;
  // Copies the play range and the sound; the device, headers and thread stay.
  CWaveOut& operator=(const CWaveOut& other);

  // 0 when open already or now; -3 when the device cannot be opened.
  int Open();
  // Plays samples [firstSample, endSample) of wave, cutting whatever plays.
  // The end is cut to the sound's length; an empty, reversed or out-of-range
  // range plays nothing and still answers true. false without an open device
  // or when the device refuses the sound.
  bool Play(const CWave& wave, DWORD firstSample, DWORD endSample);
  bool Stop();  // false without a device
  bool Close();

 private:
  static constexpr int kSlots = 3;

  bool InitPlay(uint64_t firstByte, uint64_t endByte);
  bool AddNewHeader();
  DWORD GetBufferSize() const { return m_nEndByte - m_nCurByte; }
  void UnprepareOneHeader(unsigned slot);
  void UnprepareAllHeader();
  static bool IsError(int result) { return result != wavedev::kOk; }
  static unsigned CheckRountine(CWaveOut* self);
  int myCallBackProc();
  bool StopLocked();

  DWORD m_nEndByte = 0;
  DWORD m_nCurByte = 0;
  std::unique_ptr<wavedev::WaveOutDevice> m_hWaveOut;
  int m_nHeader = 2;
  WAVEHDR m_Headers[kSlots];
  CWave m_Wave;  // the sound being played; its format opens the device
  std::thread m_pThread;
  std::atomic<bool> m_bPlaying{false};
  std::atomic<bool> m_bQuit{false};

  mutable std::mutex m_PollMutex;  // device, headers, range and sound
  std::mutex m_IdleMutex;
  std::condition_variable m_IdleWake;
};
