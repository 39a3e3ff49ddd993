// A custom-scheme reply held back for the length of the playback that its
// command started. STOPPLAY and STOP_SOUND, on any channel, cancel every reply
// held at that moment: they move a process-wide generation on, and a held
// reply is dropped once the generation has moved since its command was taken
// up. So one stop drops every pending reply, a stop that came before the
// command drops none of it, and a stop that came after drops it even before
// the reply has begun to wait. The local servers' held answers ignore it.
//
//   const std::uint64_t generation = DelayedReply::Generation();  // before the command
//   reply = handler.HandleCommand(command, &delayMs);
//   DelayedReply held(generation, std::chrono::milliseconds(delayMs), Clock::now());
//   every kPollInterval: switch (held.Poll(Clock::now())) { ... }
#pragma once

#include <chrono>
#include <cstdint>

class DelayedReply {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kWait, kDeliver, kDrop };

  // How often a held reply looks at the clock and the generation.
  static constexpr std::chrono::milliseconds kPollInterval{50};

  static std::uint64_t Generation();
  // STOPPLAY and STOP_SOUND: drops every reply held now. Any thread.
  static void CancelPending();

  DelayedReply(std::uint64_t generation, std::chrono::milliseconds delay, Clock::time_point start)
      : generation_(generation), due_(start + delay) {}

  // kDrop once a stop came after the command, else kDeliver once the delay
  // has passed, else kWait.
  State Poll(Clock::time_point now) const;

 private:
  std::uint64_t generation_;
  Clock::time_point due_;
};
