// Alignments written out in tests: words whose phonemes lie on given frames,
// with the features and frame x phone-state probabilities the test chooses,
// handed to an analysis object as if it had aligned a recording itself.
//
//   AlignmentSpec spec;
//   spec.numFrames = 60;
//   spec.words = {{L"SEA", "si"}};
//   spec.frames = {{10, 30}, {30, 50}};  // [first, end) of 's' and 'i'
//   Injected<AnalyzedAudio> audio(English);
//   audio.Inject(spec);
//   audio.Analyze(spec.NumSamples(), samples.data());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AlignResult.h"
#include "AnalyzedAudio.h"
#include "PhonemeSet.h"
#include "SentenceBuilder.h"

struct PlacedWord {
  std::wstring text;
  std::string phonemes;
  std::vector<int> syllableStarts = {0};
  std::vector<int> marks = {};  // default: 1 per syllable
};

struct AlignmentSpec {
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

  int NumSamples() const { return (numFrames - 1) * 220 + 551; }
  int NumPhonemes() const { return static_cast<int>(frames.size()); }
};

// The symbol the alignment places on each frame.
inline std::vector<char> FrameSymbols(const AlignmentSpec& spec) {
  std::vector<char> symbols(spec.numFrames, '-');
  size_t p = 0;
  for (const PlacedWord& w : spec.words) {
    for (char c : w.phonemes) {
      const auto [first, end] = spec.frames.at(p++);
      for (int f = first; f < end; ++f) symbols.at(f) = c;
    }
  }
  return symbols;
}

inline std::unique_ptr<AlignResult> MakeAlignResult(const AlignmentSpec& spec) {
  const CPhonemeSet& set = *GetPhonemeSet(spec.language);
  auto result = std::make_unique<AlignResult>();
  result->Allocate(spec.numFrames, set.GetNumOfPhoneStates());
  const std::vector<char> symbols = FrameSymbols(spec);
  for (int f = 0; f < spec.numFrames; ++f) {
    for (int d = 0; d < AlignResult::kNumFeatures && spec.feature; ++d) {
      result->GetFeatures()[f * AlignResult::kNumFeatures + d] = spec.feature(f, d);
    }
    const int own = set.GetPhonIndex(symbols[f]);
    for (int k = 0; k < set.GetNumOfPhoneStates(); ++k) {
      result->GetFrameStateProbs(f)[k] =
          spec.stateProb ? spec.stateProb(f, k, symbols[f]) : (k / 3 == own ? 0.3 : 0.001);
    }
  }

  // The path: the start node, a pause wherever no phoneme lies, each
  // phoneme's states entered on its first frames, and the end node entered in
  // the last frame.
  std::vector<std::shared_ptr<const DictWord>> words;
  VToken token;
  token.path.push_back({'*', 0, -1, false, 0, 0});
  int cursor = 0;
  size_t p = 0;
  for (const PlacedWord& w : spec.words) {
    words.push_back(Word(w.text, {Pron(w.phonemes, w.syllableStarts, w.marks)}));
    for (size_t i = 0; i < w.phonemes.size(); ++i) {
      const auto [first, end] = spec.frames.at(p++);
      if (first > cursor) token.path.push_back({'-', 0, -1, false, 0, cursor * 220});
      for (int s = 0; s < std::min(3, end - first); ++s) {
        token.path.push_back({w.phonemes[i], s, -1, i == 0 && s == 0, 0, (first + s) * 220});
      }
      cursor = end;
    }
  }
  if (cursor < spec.numFrames - 1) token.path.push_back({'-', 0, -1, false, 0, cursor * 220});
  token.path.push_back({'$', 0, -1, false, 0, (spec.numFrames - 1) * 220});

  const auto sentence = MakeSentence(words);
  result->SetWinner(std::move(token), 0, *sentence, set);
  std::wstring text;
  for (const PlacedWord& w : spec.words) text += (text.empty() ? L"" : L" ") + w.text;
  result->SetMatchedSentence(text);
  return result;
}

// An analysis object (AnalyzedAudio or GradedAudio) that takes such an
// alignment.
template <typename Base>
class Injected : public Base {
 public:
  explicit Injected(LanguageType language) : Base(language) {}
  void Inject(const AlignmentSpec& spec) {
    this->AdoptAlignResult(MakeAlignResult(spec), static_cast<uint32_t>(spec.NumSamples()));
  }
};
