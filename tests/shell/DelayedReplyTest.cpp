// Held custom-scheme replies and the stop commands that cancel them, on a
// driven clock.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/DelayedReply.h"

namespace {

using State = DelayedReply::State;
using std::chrono::milliseconds;
const DelayedReply::Clock::time_point t0{};

TEST(DelayedReplyTest, DeliveredOnceTheDelayHasPassed) {
  const DelayedReply held(DelayedReply::Generation(), milliseconds(2500), t0);
  EXPECT_EQ(held.Poll(t0 + milliseconds(2450)), State::kWait);
  EXPECT_EQ(held.Poll(t0 + milliseconds(2499)), State::kWait);
  EXPECT_EQ(held.Poll(t0 + milliseconds(2500)), State::kDeliver);
}

TEST(DelayedReplyTest, AStopInBetweenDropsIt) {
  const DelayedReply held(DelayedReply::Generation(), milliseconds(2500), t0);
  EXPECT_EQ(held.Poll(t0 + milliseconds(1000)), State::kWait);
  DelayedReply::CancelPending();
  EXPECT_EQ(held.Poll(t0 + milliseconds(1050)), State::kDrop);
  EXPECT_EQ(held.Poll(t0 + milliseconds(3000)), State::kDrop);  // also once it is due
}

TEST(DelayedReplyTest, OneStopDropsEveryPendingReply) {
  const DelayedReply first(DelayedReply::Generation(), milliseconds(500), t0);
  const DelayedReply second(DelayedReply::Generation(), milliseconds(900), t0);
  DelayedReply::CancelPending();
  EXPECT_EQ(first.Poll(t0 + milliseconds(50)), State::kDrop);
  EXPECT_EQ(second.Poll(t0 + milliseconds(50)), State::kDrop);
  EXPECT_EQ(second.Poll(t0 + milliseconds(100)), State::kDrop);  // nothing clears it for the other
}

TEST(DelayedReplyTest, AStopBeforeTheReplyWaitsStillCounts) {
  // The command is taken up, a stop comes on another channel, and only then
  // does its reply begin to wait.
  const std::uint64_t taken = DelayedReply::Generation();
  DelayedReply::CancelPending();
  const DelayedReply held(taken, milliseconds(300), t0);
  EXPECT_EQ(held.Poll(t0 + milliseconds(50)), State::kDrop);
}

TEST(DelayedReplyTest, AStopBeforeTheCommandCancelsNothingOfIt) {
  DelayedReply::CancelPending();
  const DelayedReply held(DelayedReply::Generation(), milliseconds(300), t0);
  EXPECT_EQ(held.Poll(t0 + milliseconds(300)), State::kDeliver);
}

// Stops arrive on the servers' threads while the main thread polls.
TEST(DelayedReplyConcurrency, StopsFromOtherThreadsReachEveryWaiter) {
  std::vector<DelayedReply> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(DelayedReply::Generation(), milliseconds(100 + i), t0);
  std::atomic<bool> go{false};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 1000; ++n) DelayedReply::CancelPending();
    });
  }
  go = true;
  for (auto& thread : stoppers) thread.join();
  for (const DelayedReply& reply : held) EXPECT_EQ(reply.Poll(t0), State::kDrop);
}

}  // namespace
