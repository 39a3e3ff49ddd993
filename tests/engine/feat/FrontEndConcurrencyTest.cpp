#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine/feat/MfccFrontEnd.h"

namespace {

// Front ends built and used on several threads at once: plan creation goes
// through the process-wide planner lock, and each front end's scratch is its
// own, so every thread gets the same features.
TEST(MfccFrontEndConcurrency, SeparateFrontEndsOnSeparateThreads) {
  std::vector<int16_t> x(4000);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<int16_t>(std::lround(5000.0 * std::sin(0.05 * static_cast<double>(i))));
  }
  MfccFrontEnd reference;
  const int frames = reference.NumFrames(static_cast<long>(x.size()));
  std::vector<float> expected(static_cast<size_t>(frames) * reference.Dim());
  ASSERT_EQ(reference.Compute(x.data(), static_cast<long>(x.size()), expected.data()), frames);

  constexpr int kThreads = 4;
  std::vector<std::vector<float>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        MfccFrontEnd frontEnd;
        results[t].assign(expected.size(), 0.0f);
        frontEnd.Compute(x.data(), static_cast<long>(x.size()), results[t].data());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
