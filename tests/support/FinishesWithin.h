// Bounds a wait in a test: runs work on a thread of its own and tells whether
// it finished within limit. A thread still running then is let go, so that the
// test fails instead of hanging.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>

template <class Work>
bool FinishesWithin(std::chrono::milliseconds limit, Work work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  if (finished) {
    runner.join();
  } else {
    runner.detach();
  }
  return finished;
}
