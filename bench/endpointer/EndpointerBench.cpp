// Windows per second through the end-pointer. The recorder feeds about 100
// windows per second of audio, so windows/s divided by 100 is the margin over
// real time.
#include <benchmark/benchmark.h>

#include <vector>

#include "endpointer/endpointer.h"
#include "tests/support/TestSound.h"

namespace {

endpointer MakeRecorderEndpointer() {
  return endpointer(22050, 352, 220, 1000, 100, 300, 1.8, 180.0, 160.0, 2000.0, 0.31, 6, 50, 50, 30,
                    40, 60, 50, 600, 300, 1, 2.5, 0.2);
}

// A take of 3 s: silence, 1.5 s of speech, and a pause to the end.
std::vector<const std::vector<short>*> Take(const std::vector<short>& quiet,
                                            const std::vector<short>& loud) {
  std::vector<const std::vector<short>*> take(50, &quiet);
  take.insert(take.end(), 150, &loud);
  take.insert(take.end(), 100, &quiet);
  return take;
}

void BM_EndpointerSilence(benchmark::State& state) {
  const std::vector<short> quiet(352, 0);
  endpointer ep = MakeRecorderEndpointer();
  ep.initendpoint();
  ep.SetSignalAndNoise(10000.0, 100.0);
  for (auto _ : state) benchmark::DoNotOptimize(ep.getendpoint(quiet.data()));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("windows");
}
BENCHMARK(BM_EndpointerSilence);

void BM_EndpointerTake(benchmark::State& state) {
  const std::vector<short> quiet(352, 0), loud = testsound::Samples(testsound::Square(8000), 352);
  const auto take = Take(quiet, loud);
  endpointer ep = MakeRecorderEndpointer();
  for (auto _ : state) {
    ep.initendpoint();
    ep.SetMaxiPause(600);
    ep.SetSignalAndNoise(10000.0, 100.0);
    for (const auto* w : take) benchmark::DoNotOptimize(ep.getendpoint(w->data()));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(take.size()));
  state.SetLabel("windows");
}
BENCHMARK(BM_EndpointerTake);

}  // namespace
