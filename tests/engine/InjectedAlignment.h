// Alignments written out in tests: words whose phonemes lie on given frames,
// with the features and frame x phone-state probabilities the test chooses,
// handed to an analysis object as if it had aligned a recording itself.
//
//   PlacedAlignment placed;
//   placed.numFrames = 60;
//   placed.words = {{L"SEA", "si"}};
//   placed.frames = {{10, 30}, {30, 50}};  // [first, end) of 's' and 'i'
//   Injected<AnalyzedAudio> audio(English);
//   audio.Inject(placed);
//   audio.Analyze(placed.NumSamples(), samples.data());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/decoder/AlignResult.h"
#include "engine/lexicon/PhonemeSet.h"
#include "tests/engine/SentenceBuilder.h"

struct PlacedWord {
  std::wstring text;
  std::string phonemes;
  std::vector<int> syllableStarts = {0};
  std::vector<int> marks = {};  // default: 1 per syllable
};

struct PlacedAlignment {
  LanguageType language = English;
  int numFrames = 0;
  std::vector<PlacedWord> words;
  std::vector<std::pair<int, int>> frames;  // [first, end) of every phoneme, in order
  // Feature d of frame f; 0 by default.
  std::function<float(int f, int d)> feature;
  // Probability of phone state k in frame f, whose aligned symbol is
  // `symbol` ('-' in pauses); by default 0.3 for the symbol's states and
  // 0.001 for the others.
  std::function<double(int f, int k, char symbol)> stateProb;
  // Pauses pass through their three states as phonemes do; by default a
  // pause is one visit of its first state.
  bool pauseStates = false;

  int NumSamples() const { return (numFrames - 1) * 220 + 551; }
  int NumPhonemes() const { return static_cast<int>(frames.size()); }
};

// The symbol the alignment places on each frame.
inline std::vector<char> FrameSymbols(const PlacedAlignment& placed) {
  std::vector<char> symbols(placed.numFrames, '-');
  size_t p = 0;
  for (const PlacedWord& w : placed.words) {
    for (char c : w.phonemes) {
      const auto [first, end] = placed.frames.at(p++);
      for (int f = first; f < end; ++f) symbols.at(f) = c;
    }
  }
  return symbols;
}

inline std::unique_ptr<AlignResult> MakeAlignResult(const PlacedAlignment& placed) {
  const CPhonemeSet& set = *GetPhonemeSet(placed.language);
  auto result = std::make_unique<AlignResult>();
  result->Allocate(placed.numFrames, set.GetNumOfPhoneStates());
  const std::vector<char> symbols = FrameSymbols(placed);
  for (int f = 0; f < placed.numFrames; ++f) {
    for (int d = 0; d < AlignResult::kNumFeatures && placed.feature; ++d) {
      result->GetFeatures()[f * AlignResult::kNumFeatures + d] = placed.feature(f, d);
    }
    const int own = set.GetPhonIndex(symbols[f]);
    for (int k = 0; k < set.GetNumOfPhoneStates(); ++k) {
      result->GetFrameStateProbs(f)[k] =
          placed.stateProb ? placed.stateProb(f, k, symbols[f]) : (k / 3 == own ? 0.3 : 0.001);
    }
  }

  // The path: the start node, a pause wherever no phoneme lies, each
  // phoneme's states entered on its first frames, and the end node entered in
  // the last frame.
  std::vector<std::shared_ptr<const DictWord>> words;
  VToken token;
  token.path.push_back({'*', 0, -1, false, 0, 0});
  auto pause = [&](int first, int end) {
    for (int s = 0; s < (placed.pauseStates ? std::min(3, end - first) : 1); ++s) {
      token.path.push_back({'-', s, -1, false, 0, (first + s) * 220});
    }
  };
  int cursor = 0;
  size_t p = 0;
  for (const PlacedWord& w : placed.words) {
    words.push_back(Word(w.text, {Pron(w.phonemes, w.syllableStarts, w.marks)}));
    for (size_t i = 0; i < w.phonemes.size(); ++i) {
      const auto [first, end] = placed.frames.at(p++);
      if (first > cursor) pause(cursor, first);
      for (int s = 0; s < std::min(3, end - first); ++s) {
        token.path.push_back({w.phonemes[i], s, -1, i == 0 && s == 0, 0, (first + s) * 220});
      }
      cursor = end;
    }
  }
  if (cursor < placed.numFrames - 1) pause(cursor, placed.numFrames - 1);
  token.path.push_back({'$', 0, -1, false, 0, (placed.numFrames - 1) * 220});

  const auto sentence = MakeSentence(words);
  result->SetWinner(std::move(token), 0, *sentence, set);
  std::wstring text;
  for (const PlacedWord& w : placed.words) text += (text.empty() ? L"" : L" ") + w.text;
  result->SetMatchedSentence(text);
  return result;
}

// An analysis object (AnalyzedAudio or GradedAudio) that takes such an
// alignment.
template <typename Base>
class Injected : public Base {
 public:
  explicit Injected(LanguageType language) : Base(language) {}
  void Inject(const PlacedAlignment& placed) {
    this->AdoptAlignResult(MakeAlignResult(placed), static_cast<uint32_t>(placed.NumSamples()));
  }
};
