// Tutor and student playback.
#include "app/lesson/PhonemePositions.h"
#include "app/lesson/WavFileReader.h"
#include "app/lesson/WavePlayback.h"
#include "app/lesson/ZwvPool.h"
#include "engine/grading/GradedAudio.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/record/ZWVFile.h"

// One word of an aligned utterance: its range of display phonemes, counted
// from the utterance start, in samples that share the utterance's positions.
int CZwvPool::PlayWordOf(AlignedAudio& utterance, int word, const short* samples, unsigned count,
                         float speed) {
  const PhonemePositions positions = BuildPhonemePositions(utterance, false);
  SampleRange range;
  if (GetWordSampleRange(utterance, word, positions, range) < 0) return -1;
  const int64_t start = utterance.GetUttStartSampleNum();
  return PlayWaveBuffer(&m_player, samples, count, static_cast<int>(start + range.start),
                        static_cast<int>(start + range.end), speed);
}

int CZwvPool::PlayTeacherWave(int index, int word, float speed) {
  if (!m_preloaded) {
    pemu::ShowMessageBox({.text = "CZwvPool::PlayTeacherWave(): Error! m_pRezi cannot be null",
                          .icon = pemu::BoxIcon::kError});
    return 0;
  }
  if (index >= m_sentenceCount) {
    pemu::ShowMessageBox({.text = "CZwvPool::PlayTeacherWave(): Error! SentenceIndex[" +
                                  std::to_string(index) + "] too large.",
                          .icon = pemu::BoxIcon::kWarning});
    return -1;
  }
  if (index == -1) index = m_currentSentence;
  if (word < -1 || !LoadSentence(index)) return -1;
  ZWVFile& record = *m_pRezi[index];
  if (word == -1) {
    return PlayWaveBuffer(&m_player, record.GetSamples(), record.GetNumOfSamples(), 0,
                          static_cast<int>(record.GetNumOfSamples()), speed);
  }
  return PlayWordOf(*m_tutors[index], word, record.GetSamples(), record.GetNumOfSamples(), speed);
}

int CZwvPool::PlayStudentWave(int index, int word, const std::wstring& path) {
  if (word < -1) return -1;
  const WavFileReader take(path);
  const std::vector<int16_t>& samples = take.Samples();
  const auto count = static_cast<unsigned>(samples.size());
  if (word == -1) return PlayWaveBuffer(&m_player, samples.data(), count, 0, count, 1.0f);
  GradedAudio* grading = Grading(index);
  if (!grading) return -1;
  return PlayWordOf(*grading, word, samples.data(), count, 1.0f);
}
