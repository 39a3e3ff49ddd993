// The recorder's status poll reads the state's name on its own thread while
// the record thread feeds windows; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "endpointer/endpointer.h"
#include "tests/endpointer/EndpointerFixture.h"

TEST(EndpointerConcurrency, StateNameIsReadWhileWindowsAreFed) {
  const std::vector<short> quiet = testsound::Silence(eptest::kWindow);
  const std::vector<short> loud = testsound::Samples(testsound::Square(8000), eptest::kWindow);
  auto ep = eptest::Make();
  std::atomic<bool> done{false};
  std::set<std::string> seen;

  std::thread poll([&] {
    while (!done.load()) seen.insert(ep->getepstate());
  });
  // Each take: silence, speech, a pause to the end, then a reset.
  for (int take = 0; take < 100; ++take) {
    ep->initendpoint();
    ep->SetMaxiPause(600);
    ep->SetSignalAndNoise(10000.0, 100.0);
    for (int i = 0; i < 20; ++i) ep->getendpoint(quiet.data());
    for (int i = 0; i < 80; ++i) ep->getendpoint(loud.data());
    for (int i = 0; i < 80; ++i) ep->getendpoint(quiet.data());
    ASSERT_EQ(ep->getendpoint(quiet.data()), ENDOFUTT);
  }
  done = true;
  poll.join();

  const std::set<std::string> names = {"NOSIL", "INSIL", "START", "INSIG", "END"};
  EXPECT_FALSE(seen.empty());
  for (const auto& name : seen) EXPECT_TRUE(names.count(name)) << name;
}
