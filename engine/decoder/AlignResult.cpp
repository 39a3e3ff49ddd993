/*
 * Turns the decoder's winning path into phoneme, syllable and word positions and goodness values.
 * Allocate comes first, since the features and state probabilities are written into the arrays it
 * sizes. SetWinner then makes three passes, each reading what the one before left: boundaries from
 * the path, the aligned phoneme's probability in each frame, and means of those probabilities over
 * phonemes, gaps and the utterance. When the first pass fails, the alignment is cleared but the
 * frame arrays stay.
 */
#include "engine/decoder/AlignResult.h"

#include <algorithm>
#include <cmath>

#include "engine/lexicon/ParsedSentence.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"

namespace {

// Zero stands for no previous symbol at the start of a path.
bool IsPhoneme(char symbol) {
  return symbol != 0 && symbol != '-' && symbol != '*' && symbol != '$';
}

}  // namespace

void AlignResult::Allocate(int numFrames, int numPhoneStates) {
  m_nFrames = std::max(numFrames, 0);
  m_nPhoneStates = std::max(numPhoneStates, 0);
  const size_t frames = static_cast<size_t>(m_nFrames);
  m_features.assign(frames * kNumFeatures, 0.0f);
  m_frameStateProbs.assign(frames * m_nPhoneStates, 0.0);
  m_alignedStates.assign(frames, 0);
  m_frameProbs.assign(frames, 0.0);
}

int AlignResult::SetWinner(VToken winner, int matched, const ParsedSentence& sentence,
                           const CPhonemeSet& set) {
  m_winner = std::move(winner);
  m_bHasWinner = true;
  m_nMatched = matched;
  if (!FillFromPath(sentence)) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): the aligned path exceeds the "
                         "capacity of the alignment result.\n";
    // FillFromPath may stop midway, so its partial phonemes and words are dropped here.
    ClearAlignment();
    return -3;
  }
  ComputeFrameProbabilities(set);
  ComputeGoodness();
  return 0;
}

void AlignResult::ClearAlignment() {
  m_bHasWinner = false;
  m_winner = VToken();
  m_nMatched = -1;
  m_strPhonemes.clear();
  m_phonemeStart.clear();
  m_phonemeEnd.clear();
  m_syllableStart.clear();
  m_syllableToneOrStress.clear();
  m_words.clear();
  m_wordStart.clear();
  m_phonemeGoodness.clear();
  m_gapGoodness.clear();
  m_dMeanLogProb = 0.0;
}

// A phoneme starts where its first state is entered and ends where the next
// phoneme, a pause or the end node is entered. Word starts take the words of
// the matched sentence in order, with the syllables of the pronunciation the
// path went through.
bool AlignResult::FillFromPath(const ParsedSentence& sentence) {
  char prevSymbol = 0;
  int prevState = -1;
  int nextWord = 0;
  for (const VTokenPathEntry& e : m_winner.path) {
    // A lower state marks a repeat of the same phoneme: states 0, 1, 2, 2, 0 of one symbol give
    // two segments, since the second 2 only re-enters the exit state.
    const bool newSegment = e.symbol != prevSymbol || e.state < prevState || e.wordStart;
    if (newSegment) {
      // After a pause the last phoneme already has its end, so only a phoneme is closed.
      if (!m_strPhonemes.empty() && IsPhoneme(prevSymbol)) m_phonemeEnd.back() = e.sample;
      if (IsPhoneme(e.symbol)) {
        const int count = GetNumOfPhonemes();
        if (count >= kMaxPhonemes) return false;
        if (e.wordStart) {
          if (nextWord >= sentence.GetNumOfWords() || nextWord >= kMaxWords) return false;
          const DictWord& word = sentence.GetWord(nextWord++);
          if (e.pronunciationIndex < 0 || e.pronunciationIndex >= word.GetNumOfPronunciations()) {
            return false;
          }
          const DictPronunciation& pron = word.GetPronunciation(e.pronunciationIndex);
          if (GetNumOfSyllables() + pron.GetNumOfSyllables() > kMaxSyllables) return false;
          m_wordStart.push_back(count);
          for (int s = 0; s < pron.GetNumOfSyllables(); ++s) {
            // Starts inside the pronunciation become phoneme indexes of the utterance: a syllable
            // at 2 in a word that begins at phoneme 7 starts at 9.
            m_syllableStart.push_back(pron.GetSyllableStart(s) + count);
            m_syllableToneOrStress.push_back(pron.GetSyllableMark(s));
          }
        }
        m_strPhonemes.push_back(e.symbol);
        m_phonemeStart.push_back(e.sample);
        m_phonemeEnd.push_back(e.sample);
      }
    }
    prevSymbol = e.symbol;
    prevState = e.state;
  }
  // Every word of the matched sentence has exactly one start on the path.
  if (nextWord != sentence.GetNumOfWords()) return false;
  for (int i = 0; i < sentence.GetNumOfWords(); ++i)
    m_words.push_back(sentence.GetWord(i).GetText());
  return true;
}

// Each entry owns the frames from its own sample up to the next entry's; the last entry, the end
// node, only closes the one before it.
void AlignResult::ComputeFrameProbabilities(const CPhonemeSet& set) {
  const auto& path = m_winner.path;
  int lastState = 0;
  int covered = 0;
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const int symbol = set.GetPhonIndex(path[k].symbol);
    const int first = path[k].sample / kFrameStep;
    const int end = std::min(path[k + 1].sample / kFrameStep, m_nFrames);
    if (symbol < 0 || first >= end) continue;  // the start node covers no frame
    // Three columns per symbol: symbol index 4 in state 2 gives 14, and the sum below takes
    // columns 12 to 14.
    const int state = 3 * symbol + path[k].state;
    for (int f = first; f < end; ++f) {
      const double* row = GetFrameStateProbs(f) + 3 * symbol;
      m_frameProbs[f] = row[0] + row[1] + row[2];
      m_alignedStates[f] = state;
    }
    lastState = state;
    covered = end;
  }
  // The end node is entered at the last frame, which therefore repeats the last state and keeps
  // probability 0: of 100 frames, frame 99 is left over.
  for (int f = covered; f < m_nFrames; ++f) m_alignedStates[f] = lastState;
}

double AlignResult::GeometricMean(int firstFrame, int endFrame) const {
  firstFrame = std::max(firstFrame, 0);
  endFrame = std::min(endFrame, m_nFrames);
  // No frames, as in the gap between adjoining phonemes, count as perfect.
  if (endFrame <= firstFrame) return 1.0;
  // Each value raised on its own, so long ranges do not underflow.
  const double power = 1.0 / (endFrame - firstFrame);
  double mean = 1.0;
  for (int f = firstFrame; f < endFrame; ++f) mean *= std::pow(m_frameProbs[f], power);
  return mean;
}

void AlignResult::ComputeGoodness() {
  const int count = GetNumOfPhonemes();
  m_phonemeGoodness.assign(count, 1.0);
  m_gapGoodness.assign(count + 1, 1.0);
  m_dMeanLogProb = 0.0;
  if (count == 0) {
    m_gapGoodness[0] = GeometricMean(0, m_nFrames - 1);
    return;
  }
  for (int i = 0; i < count; ++i) {
    m_phonemeGoodness[i] =
        GeometricMean(m_phonemeStart[i] / kFrameStep, m_phonemeEnd[i] / kFrameStep);
    const int gapStart = i == 0 ? 0 : m_phonemeEnd[i - 1] / kFrameStep;
    m_gapGoodness[i] = GeometricMean(gapStart, m_phonemeStart[i] / kFrameStep);
  }
  // Stops before the last frame, whose probability 0 would turn the whole mean into 0.
  m_gapGoodness[count] = GeometricMean(m_phonemeEnd[count - 1] / kFrameStep, m_nFrames - 1);

  const int first = m_phonemeStart[0] / kFrameStep;
  const int end = std::min(m_phonemeEnd[count - 1] / kFrameStep, m_nFrames);
  double sum = 0.0;
  // Pauses between the phonemes count too.
  for (int f = first; f < end; ++f) sum += std::log(m_frameProbs[f]);
  m_dMeanLogProb = end > first ? sum / (end - first) : 0.0;
}
