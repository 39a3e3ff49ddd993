#include "app/lesson/TakeSound.h"

#include <algorithm>
#include <cstdlib>

bool TakeSound::IsSoundFrame(const int16_t* frame, int32_t count, bool popping) {
  if (popping) return false;
  const auto beyond = std::count_if(frame, frame + std::max(count, 0),
                                    [](int16_t s) { return std::abs(int{s}) > kSilentPeak; });
  return beyond >= 2;
}

void TakeSound::Clear() { *this = TakeSound(); }

void TakeSound::AddFrame(bool sound) {
  if (sound && !m_inRun) {
    m_inRun = true;
    m_runStart = m_frames;
  } else if (!sound && m_inRun) {
    if (RunLength() >= kMinSoundFrames) m_runs.emplace_back(m_runStart, m_frames - 1);
    m_inRun = false;
  }
  ++m_frames;
}

bool TakeSound::Heard() const { return !m_runs.empty() || RunLength() >= kMinSoundFrames; }

bool TakeSound::HeardIn(std::size_t first, std::size_t last) const {
  if (first > last) return false;
  const auto overlaps = [&](std::size_t from, std::size_t to) { return from <= last && first <= to; };
  if (RunLength() >= kMinSoundFrames && overlaps(m_runStart, m_frames - 1)) return true;
  return std::any_of(m_runs.begin(), m_runs.end(), [&](const auto& run) { return overlaps(run.first, run.second); });
}
