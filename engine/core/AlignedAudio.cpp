/*
 * Ranks syllables by intensity, pitch or duration and averages their pitch, reading them only
 * through the per-syllable getters. The three Find methods share FindTopThree and differ in
 * getter, starting bound and comparison, which also settles ties.
 */
#include "engine/core/AlignedAudio.h"

namespace {

// Three passes over the syllables, each taking the best value not yet taken.
// `better(value, best)` decides whether a value replaces the best so far.
template <typename T, typename Get, typename Better>
void FindTopThree(int count, T bound, Get get, Better better, int* first, int* second,
                  int* third) {
  int* outputs[3] = {first, second, third};
  int taken[3] = {-1, -1, -1};
  for (int pass = 0; pass < 3; ++pass) {
    T best = bound;
    int index = -1;
    for (int i = 0; i < count; ++i) {
      if (i == taken[0] || i == taken[1]) continue;
      const T value = get(i);
      // If nothing passes the bound, the index stays -1. Two syllables with intensities 5 and 9
      // give 1, 0 and -1.
      if (better(value, best)) {
        best = value;
        index = i;
      }
    }
    taken[pass] = index;
    *outputs[pass] = index;
  }
}

}  // namespace

void AlignedAudio::FindHighIntensitySyallbles(int* first, int* second, int* third) {
  FindTopThree(
      GetNumOfSyllables(), -1.0, [this](int i) { return GetSyllableIntensity(i); },
      [](double v, double best) { return v > best; }, first, second, third);
}

// Unlike the other two rankings, >= lets the later syllable win a tie: pitches 200, 200, 150 give
// 1, 0, 2.
void AlignedAudio::FindHighPitchSyallbles(int* first, int* second, int* third) {
  FindTopThree(
      GetNumOfSyllables(), -1, [this](int i) { return GetSyllablePitch(i); },
      [](int v, int best) { return v >= best; }, first, second, third);
}

void AlignedAudio::FindLongDurationSyallbles(int* first, int* second, int* third) {
  FindTopThree(
      GetNumOfSyllables(), -1, [this](int i) { return GetSyllableDuration(i); },
      [](int v, int best) { return v > best; }, first, second, third);
}

int AlignedAudio::GetUttAveragePitch() {
  const int count = GetNumOfSyllables();
  if (count <= 0) return 0;
  int sum = 0;
  // A syllable with pitch 0 still counts in the divisor: 200, 0 and 100 average 100.
  for (int i = 0; i < count; ++i) sum += GetSyllablePitch(i);
  return sum / count;
}
