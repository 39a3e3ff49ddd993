// The start-up gate of the page command channels. The servers start before
// start-up has loaded the engine's models; their command threads wait at the
// gate, so no page command reaches the engine until start-up opens it. Once
// open it stays open.
//
//   CommandGate gate;                 // shared by both servers
//   KivoHttpServer http({.gate = &gate, ...}, ...);
//   UpdateEngineModels(...);
//   gate.Open();
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

class CommandGate {
 public:
  void Open();
  bool IsOpen() const;
  // Waits until the gate is open (true) or a stop is requested (false).
  bool WaitOpen(std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ = false;
};
