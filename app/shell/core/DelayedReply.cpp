#include "app/shell/core/DelayedReply.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::uint64_t DelayedReply::Generation() { return g_generation.load(); }

void DelayedReply::CancelPending() { g_generation.fetch_add(1); }

DelayedReply::State DelayedReply::Poll(Clock::time_point now) const {
  if (g_generation.load() != generation_) return State::kDrop;
  return now >= due_ ? State::kDeliver : State::kWait;
}
