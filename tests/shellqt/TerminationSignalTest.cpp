// SIGTERM is taken while the main thread is busy (a command waiting for a
// server): the immediate step runs at once on the signal's own thread, and
// the ordered shut-down runs on the main thread once its event loop runs.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "app/shell/qt/TerminationSignal.h"

namespace {

using namespace std::chrono_literals;

// Runs the main thread's events until done() or about limit have passed.
template <class Done>
void RunEventsUntil(Done done, std::chrono::milliseconds limit = 5s) {
  for (auto i = 0ms; i < limit && !done(); i += 10ms) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(10ms);
  }
}

TEST(TerminationSignalTest, TheImmediateStepRunsWhileTheMainThreadIsBusy) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> terminations{0};
  std::atomic<bool> immediateRan{false};
  std::atomic<bool> immediateOnMain{false};
  TerminationSignal signal([&] {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    ++terminations;
  });
  signal.SetImmediate([&] {
    immediateOnMain = std::this_thread::get_id() == mainThread;
    immediateRan = true;
  });
  signal.Enable();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  // Busy: no event loop runs here.
  for (int i = 0; i < 500 && !immediateRan; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(immediateRan);
  EXPECT_FALSE(immediateOnMain);
  EXPECT_EQ(terminations, 0);

  RunEventsUntil([&] { return terminations > 0; });
  EXPECT_EQ(terminations, 1);

  // Once the step is taken away, a signal still ends the program in order.
  signal.SetImmediate(nullptr);
  immediateRan = false;
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  RunEventsUntil([&] { return terminations > 1; });
  EXPECT_EQ(terminations, 2);
  EXPECT_FALSE(immediateRan);
}

TEST(TerminationSignalTest, ASignalBeforeEnableIsActedOnOnceEnabled) {
  std::atomic<int> terminations{0};
  TerminationSignal signal([&] { ++terminations; });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  RunEventsUntil([] { return false; }, 300ms);  // a while: nothing happens yet
  EXPECT_EQ(terminations, 0);
  signal.Enable();
  RunEventsUntil([&] { return terminations > 0; });
  EXPECT_EQ(terminations, 1);
}

// Start-up sets its immediate step only once the channels exist; a signal
// that came earlier is known at once and runs the step as it is set.
TEST(TerminationSignalTest, ASignalBeforeTheImmediateStepRunsItAsItIsSet) {
  std::atomic<int> terminations{0};
  TerminationSignal signal([&] { ++terminations; });
  signal.Enable();
  EXPECT_FALSE(signal.Received());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 500 && !signal.Received(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(signal.Received());  // no event loop has run
  EXPECT_EQ(terminations, 0);

  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0;
  signal.SetImmediate([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++runs;
  });
  EXPECT_EQ(runs, 1);
  signal.SetImmediate(nullptr);
  RunEventsUntil([&] { return terminations > 0; });
  EXPECT_EQ(terminations, 1);
}

// The program shuts down after its TerminationSignal is gone (the browser
// and the application are taken apart then): a signal in that time must not
// end the process by its default action. It is kept, as one before Enable().
TEST(TerminationSignalTest, ASignalAfterTheObjectIsGoneDoesNotEndTheProcess) {
  {
    TerminationSignal first([] {});
    first.Enable();
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // also taken, unless ignored from the start
  std::this_thread::sleep_for(200ms);         // still running

  std::atomic<int> terminations{0};
  TerminationSignal next([&] { ++terminations; });
  next.Enable();
  RunEventsUntil([&] { return terminations > 0; });
  EXPECT_EQ(terminations, 1);
}

}  // namespace
