// Whether a take heard sound, and in which of its frames: the 220-sample
// frames of its detection pass, in the order the pass reads them. A frame is
// sound when two of its samples or more lie beyond digital silence and the
// level analysis does not flag it as popping; sound is heard only where such
// frames follow one another for kMinSoundFrames frames or more. Shorter runs
// are the clicks and pops of a microphone plugged in or knocked: a take of
// zeros and such a pop holds no sound, and neither calibrates nor is graded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class TakeSound {
 public:
  // Samples at most this far from zero are digital silence: a muted or
  // missing microphone, or a device that hands over only its last bits.
  static constexpr int kSilentPeak = 8;
  // The end-pointer's onset lasts 50 ms: it begins an utterance only after
  // more than five loud windows in a row and one more that confirms it,
  // seven windows of 352 samples 220 apart, which six frames of sound fill.
  // A shorter sound can never be speech to it. Measured (frames of sound in
  // a row, at any offset on the frame grid): a click of two samples 1; a
  // decaying pop of one frame at 200 to 3000 up to 2, of three frames up to
  // 4; a cough of 0.3 s 28 to 31; one short word ("it", "go", "yes") 20 to
  // 40 dB down 14 to 33. A pop of ten frames (9 to 10) lasts as long as a
  // short vowel and is heard.
  static constexpr std::size_t kMinSoundFrames = 6;

  // Whether a frame is sound (count samples; popping as the level analysis
  // found it). A click of one sample, however loud, is not.
  static bool IsSoundFrame(const int16_t* frame, int32_t count, bool popping);

  void Clear();
  // The take's next frame.
  void AddFrame(bool sound);
  std::size_t FrameCount() const { return m_frames; }
  // Whether sound was heard in any frame, or in one of frames first to last.
  bool Heard() const;
  bool HeardIn(std::size_t first, std::size_t last) const;

 private:
  std::size_t RunLength() const { return m_inRun ? m_frames - m_runStart : 0; }

  std::vector<std::pair<std::size_t, std::size_t>> m_runs;  // first and last frame of each finished run heard
  std::size_t m_frames = 0;
  std::size_t m_runStart = 0;
  bool m_inRun = false;
};
