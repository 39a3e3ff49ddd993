// What a command channel (a local server, the browser view's custom scheme)
// hands the lesson page's commands to: KivoCommandHandler in the program, a
// recording fake in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class PageCommandHandler {
 public:
  virtual ~PageCommandHandler() = default;
  // The reply to one command; *delayMs receives how long the answer is held
  // back (0 or less: not at all).
  virtual std::wstring HandleCommand(std::wstring command, std::int32_t* delayMs) = 0;
  // Stops playback, recording and the sound effect; called from any thread.
  virtual void StopAll() = 0;
  // Shut-down: lets transfers the handler started (uploads) go on until
  // deadline at the latest, before the handler is destroyed.
  virtual void FinishTransfers(std::chrono::steady_clock::time_point /*deadline*/) {}
};
