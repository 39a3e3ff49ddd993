#include "engine/decoder/ViterbiAligner.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/decoder/FrameScoring.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"

namespace {

constexpr char kPause = '-';
// The step into the end node costs practically nothing.
constexpr double kEndLogProb = -2.2250738585072014e-303;

bool SamePronunciation(const DictPronunciation& a, const DictPronunciation& b) {
  return a.GetPhonemes() == b.GetPhonemes() && a.GetSyllableStarts() == b.GetSyllableStarts() &&
         a.GetSyllableMarks() == b.GetSyllableMarks();
}

// Words are shared between candidates only when a path through either one
// gives the same phonemes and syllables.
bool SameWord(const DictWord& a, const DictWord& b) {
  if (&a == &b) return true;
  if (a.GetText() != b.GetText() || a.GetNumOfPronunciations() != b.GetNumOfPronunciations()) {
    return false;
  }
  for (int k = 0; k < a.GetNumOfPronunciations(); ++k) {
    if (!SamePronunciation(a.GetPronunciation(k), b.GetPronunciation(k))) return false;
  }
  return true;
}

}  // namespace

ViterbiAligner::ViterbiAligner() {
  NewNode(ViterbiNode::kStartSymbol, 0, -1);
  NewNode(ViterbiNode::kEndSymbol, 0, -1);
}

ViterbiAligner::~ViterbiAligner() = default;

int ViterbiAligner::AddSentence(std::unique_ptr<ParsedSentence> sentence) {
  if (!sentence || sentence->GetNumOfWords() == 0 || GetNumOfSentences() >= kMaxSentences) {
    return -1;
  }
  m_sentences.push_back(std::move(sentence));
  m_bNetworkBuilt = false;
  return GetNumOfSentences();
}

// ---------------------------------------------------------------------------
// Network construction. The order in which nodes are created and successors
// added is part of the result: it decides which of two equal scores wins.

ViterbiNode* ViterbiAligner::NewNode(char symbol, int state, int sentenceIndex) {
  m_nodes.push_back(std::make_unique<ViterbiNode>(symbol, state, sentenceIndex, GetNumOfNodes()));
  return m_nodes.back().get();
}

// States 0 and 1 lead to (self, next state); state 2 to (following heads in
// order, self).
void ViterbiAligner::BuildPhonemeChain(char symbol, int sentenceIndex,
                                       const ViterbiHeads& following, ViterbiHeads& heads) {
  ViterbiNode* s0 = NewNode(symbol, 0, sentenceIndex);
  ViterbiNode* s1 = NewNode(symbol, 1, sentenceIndex);
  ViterbiNode* s2 = NewNode(symbol, 2, sentenceIndex);
  for (int i = 0; i < following.GetCount(); ++i) s2->AddNextNode(following.GetHead(i));
  s0->AddNextNode(s0);
  s1->AddNextNode(s1);
  s2->AddNextNode(s2);
  s0->AddNextNode(s1);
  s1->AddNextNode(s2);
  heads.AddHead(s0);
}

// The rest of the string is built first, so a pronunciation's nodes are
// created from its last phoneme to its first.
void ViterbiAligner::BuildPhonemeSequence(const std::string& phonemes, size_t position,
                                          int sentenceIndex, const ViterbiHeads& following,
                                          ViterbiHeads& heads) {
  if (position + 1 == phonemes.size()) {
    BuildPhonemeChain(phonemes[position], sentenceIndex, following, heads);
    return;
  }
  ViterbiHeads rest;
  BuildPhonemeSequence(phonemes, position + 1, sentenceIndex, following, rest);
  BuildPhonemeChain(phonemes[position], sentenceIndex, rest, heads);
}

void ViterbiAligner::BuildWord(const DictWord& word, int sentenceIndex,
                               const ViterbiHeads& following, ViterbiHeads& heads,
                               bool optionalPause) {
  for (int k = 0; k < word.GetNumOfPronunciations(); ++k) {
    const std::string& phonemes = word.GetPronunciation(k).GetPhonemes();
    if (phonemes.empty()) continue;
    ViterbiHeads first;
    BuildPhonemeSequence(phonemes, 0, sentenceIndex, following, first);
    first.GetHead(0)->MarkWordStart(k);
    heads.AddHead(first.GetHead(0));
  }
  if (optionalPause) {
    ViterbiHeads pause;
    BuildPhonemeChain(kPause, sentenceIndex, heads, pause);
    heads.AddHead(pause.GetHead(0));
  }
}

// Words first..last; the later words are built first, each with an optional
// pause before it.
void ViterbiAligner::BuildWordSequence(const ParsedSentence& sentence, int first, int last,
                                       int sentenceIndex, const ViterbiHeads& following,
                                       ViterbiHeads& heads, bool pauseBeforeFirst) {
  if (first == last) {
    BuildWord(sentence.GetWord(first), sentenceIndex, following, heads, pauseBeforeFirst);
    return;
  }
  ViterbiHeads rest;
  BuildWordSequence(sentence, first + 1, last, sentenceIndex, following, rest, true);
  BuildWord(sentence.GetWord(first), sentenceIndex, rest, heads, pauseBeforeFirst);
}

void ViterbiAligner::CountSharedWords(int& prefix, int& suffix) const {
  int fewest = m_sentences[0]->GetNumOfWords();
  for (const auto& s : m_sentences) fewest = std::min(fewest, s->GetNumOfWords());
  const ParsedSentence& first = *m_sentences[0];
  auto sharedBy = [&](auto wordOf) {
    for (const auto& s : m_sentences) {
      if (!SameWord(first.GetWord(wordOf(first)), s->GetWord(wordOf(*s)))) return false;
    }
    return true;
  };
  prefix = 0;
  while (prefix < fewest && sharedBy([&](const ParsedSentence&) { return prefix; })) ++prefix;
  suffix = 0;
  while (suffix < fewest - prefix &&
         sharedBy([&](const ParsedSentence& s) { return s.GetNumOfWords() - 1 - suffix; })) {
    ++suffix;
  }
}

void ViterbiAligner::BuildNetwork() {
  m_nodes.resize(2);  // keep '*' and '$'
  m_nodes[kStartNodeId]->ClearNextNodes();
  m_nSharedSentence = -1;
  if (m_sentences.empty()) {
    m_bNetworkBuilt = true;
    BuildSuccessorTable();
    return;
  }

  // The last word may be followed by a pause or go straight to the end.
  ViterbiHeads tail;
  ViterbiHeads endNode;
  endNode.AddHead(m_nodes[kEndNodeId].get());
  BuildPhonemeChain(kPause, -1, endNode, tail);
  tail.AddHead(m_nodes[kEndNodeId].get());

  ViterbiHeads networkHeads;
  if (m_sentences.size() == 1) {
    const ParsedSentence& only = *m_sentences[0];
    BuildWordSequence(only, 0, only.GetNumOfWords() - 1, -1, tail, networkHeads, true);
  } else {
    int prefix = 0, suffix = 0;
    CountSharedWords(prefix, suffix);
    const ParsedSentence& first = *m_sentences[0];

    ViterbiHeads suffixHeads;
    if (suffix >= 1) {
      const int words = first.GetNumOfWords();
      BuildWordSequence(first, words - suffix, words - 1, -1, tail, suffixHeads, true);
    } else {
      suffixHeads = tail;
    }

    ViterbiHeads middles;
    for (int j = 0; j < GetNumOfSentences(); ++j) {
      const ParsedSentence& s = *m_sentences[j];
      const int words = s.GetNumOfWords();
      if (prefix + suffix < words) {
        ViterbiHeads middle;
        BuildWordSequence(s, prefix, words - suffix - 1, j, suffixHeads, middle, false);
        for (int h = 0; h < middle.GetCount(); ++h) middles.AddHead(middle.GetHead(h));
      } else {
        for (int h = 0; h < suffixHeads.GetCount(); ++h) middles.AddHead(suffixHeads.GetHead(h));
        m_nSharedSentence = j;
      }
    }
    ViterbiHeads pause;
    BuildPhonemeChain(kPause, -1, middles, pause);
    middles.AddHead(pause.GetHead(0));

    if (prefix >= 1) {
      BuildWordSequence(first, 0, prefix - 1, -1, middles, networkHeads, true);
    } else {
      networkHeads = middles;
    }
  }
  ViterbiNode& start = *m_nodes[kStartNodeId];
  for (int h = 0; h < networkHeads.GetCount(); ++h) start.AddNextNode(networkHeads.GetHead(h));
  BuildSuccessorTable();
  m_bNetworkBuilt = true;
}

// A node whose self-loop is not its first successor (an exit state) is
// re-entered, not stayed in, by a hypothesis that keeps to it.
void ViterbiAligner::BuildSuccessorTable() {
  m_successorStart.assign(1, 0);
  m_successors.clear();
  m_nodeSentence.clear();
  m_nodeReenters.clear();
  for (const auto& node : m_nodes) {
    bool reenters = false;
    for (int k = 0; k < node->GetNumOfNextNodes(); ++k) {
      m_successors.push_back(node->GetNextNode(k)->GetId());
      reenters |= k > 0 && node->GetNextNode(k) == node.get();
    }
    m_successorStart.push_back(static_cast<int>(m_successors.size()));
    m_nodeSentence.push_back(node->GetSentenceIndex());
    m_nodeReenters.push_back(reenters && node->GetNextNode(0) != node.get());
  }
}

// ---------------------------------------------------------------------------
// Alignment: features, frame scoring and decoding.

// The frames scored so far. Scoring runs on a second thread ahead of the
// token passing, which takes each frame as soon as it is scored.
class ViterbiAligner::ScoringProgress {
 public:
  void Publish(int scored) {
    {
      std::lock_guard lock(m_mutex);
      m_nScored = scored;
    }
    m_ready.notify_one();
  }
  void Fail() {
    {
      std::lock_guard lock(m_mutex);
      m_bFailed = true;
    }
    m_ready.notify_one();
  }
  // Waits until the frame is scored; false when scoring failed.
  bool WaitFor(int frame) {
    if (frame < m_nKnownScored) return true;
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_bFailed || frame < m_nScored; });
    m_nKnownScored = m_nScored;
    return !m_bFailed;
  }
  bool Failed() {
    std::lock_guard lock(m_mutex);
    return m_bFailed;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  int m_nScored = 0;
  bool m_bFailed = false;
  int m_nKnownScored = 0;  // the waiting thread's own copy
};

int ViterbiAligner::Align(const CPhonemeSet& set, uint32_t numSamples, const int16_t* samples,
                          AlignResult& result) {
  if (m_sentences.empty()) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): no candidate sentence.\n";
    return -1;
  }
  const int frames = GetWaveFrameDef().GetNumOfFrames(static_cast<long>(numSamples));
  if (frames <= 0 || !samples) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): the recording is shorter than one "
                         "frame.\n";
    return -1;
  }
  if (!PrepareNetwork(set)) return -1;
  DLFrameClassifier* classifier = GetEngineClassifiers().GetFrameClassifierForSet(set.GetSetId());
  if (!classifier) {
    pemu::DiagError() << "Error, unknown phoneme set in ViterbiAligner::PassToken()\n";
    return -1;
  }
  result.Allocate(frames, set.GetNumOfPhoneStates());
  if (GetSignalProcessing().ComputeFeatures(static_cast<long>(numSamples), samples, frames,
                                            result.GetFeatures()) < 0) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): no features.\n";
    return -1;
  }
  ScoringProgress progress;
  VToken winner;
  bool found = false;
  {
    std::jthread scorer(ScoreInBlocks, std::ref(*classifier), std::ref(result), std::ref(progress));
    found = Decode(result, &progress, winner);
  }
  if (progress.Failed()) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): the frames cannot be scored.\n";
    return -1;
  }
  return TakeWinner(set, found, std::move(winner), result);
}

// Scores a block of frames at a time and lets the decoder have each block.
void ViterbiAligner::ScoreInBlocks(DLFrameClassifier& classifier, AlignResult& result,
                                   ScoringProgress& progress) {
  const FrameFeatures features{result.GetFeatures(), result.GetNumFrames()};
  const FrameStateProbs probs{result.GetFrameStateProbs(), result.GetNumPhoneStates()};
  for (int first = 0; first < features.numFrames; first += kFrameBlock) {
    const int end = std::min(first + kFrameBlock, features.numFrames);
    if (ScoreFrames(classifier, features, first, end, probs) < 0) {
      progress.Fail();
      return;
    }
    progress.Publish(end);
  }
}

int ViterbiAligner::AlignScoredFrames(const CPhonemeSet& set, AlignResult& result) {
  if (m_sentences.empty()) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): no candidate sentence.\n";
    return -1;
  }
  if (result.GetNumFrames() <= 0 || result.GetNumPhoneStates() != set.GetNumOfPhoneStates()) {
    pemu::DiagError() << "Error in ViterbiAligner::Align(): no frames to align.\n";
    return -1;
  }
  if (!PrepareNetwork(set)) return -1;
  VToken winner;
  const bool found = Decode(result, nullptr, winner);
  return TakeWinner(set, found, std::move(winner), result);
}

int ViterbiAligner::TakeWinner(const CPhonemeSet& set, bool found, VToken winner,
                               AlignResult& result) {
  if (!found) {
    pemu::DiagError() << "ERROR! No Winner Token  in VTokenList::GetWinnerToken().\n";
    return -1;
  }
  int matched = 0;
  if (GetNumOfSentences() > 1) {
    matched = winner.sentenceIndex != -1 ? winner.sentenceIndex : m_nSharedSentence;
    if (matched == -1) {
      pemu::DiagError() << "Error in ViterbiAligner::Align(): No Sentence matched.";
      return -2;
    }
  }
  const int filled = result.SetWinner(std::move(winner), matched, *m_sentences[matched], set);
  return filled < 0 ? filled : matched;
}

// ---------------------------------------------------------------------------
// Decoding.

bool ViterbiAligner::PrepareNetwork(const CPhonemeSet& set) {
  if (!m_bNetworkBuilt) BuildNetwork();
  m_nodePhoneState.assign(m_nodes.size(), -1);
  for (size_t id = 2; id < m_nodes.size(); ++id) {
    const ViterbiNode& node = *m_nodes[id];
    const int index = set.GetPhonIndex(node.GetSymbol());
    if (index < 0) {
      pemu::DiagError() << "Error in ViterbiAligner::Align(): phoneme [" << node.GetSymbol()
                        << "] is not in the phoneme set.\n";
      return false;
    }
    m_nodePhoneState[id] = 3 * index + node.GetState();
  }
  return true;
}

// Frame by frame: every hypothesis passes to all successors of its node, then
// each node keeps its best. The active hypotheses are visited in node creation
// order. With progress given, each frame is waited for; false when there is
// no winner or scoring failed.
bool ViterbiAligner::Decode(const AlignResult& result, ScoringProgress* progress, VToken& winner) {
  const size_t nodes = m_nodes.size();
  m_arena.Clear();
  m_tokens.assign(nodes, Token{0.0, -1, TokenPathArena::kNone});
  m_offers.assign(nodes, Offer{});
  m_tokens[kStartNodeId] = {1.0, -1, m_arena.Extend(TokenPathArena::kNone, kStartNodeId, 0)};

  const int states = result.GetNumPhoneStates();
  m_logProbs.resize(states);
  bool scored = true;
  for (int f = 0; f < result.GetNumFrames(); ++f) {
    if (progress && !progress->WaitFor(f)) {
      scored = false;
      break;
    }
    const double* row = result.GetFrameStateProbs(f);
    for (int i = 0; i < states; ++i) m_logProbs[i] = std::log(row[i]);
    for (size_t id = 0; id < nodes; ++id) {
      if (m_tokens[id].path != TokenPathArena::kNone) PassToken(static_cast<int>(id), m_logProbs);
    }
    CommitFrame(f * AlignResult::kFrameStep);
  }

  const Token& end = m_tokens[kEndNodeId];
  const bool found = scored && end.path != TokenPathArena::kNone;
  if (found) winner = MakeWinner(end);
  m_arena.ReleaseAll();
  return found;
}

// Of equal scores the later arrival wins, and one that entered the node wins
// over the one that stayed in it.
inline void ViterbiAligner::OfferToken(int node, double score, int sentenceIndex, int path,
                                       bool enter, bool extend) {
  Offer& best = m_offers[node];
  if (best.valid && (enter ? score < best.score : score <= best.score)) return;
  best.score = score;
  best.sentenceIndex = sentenceIndex;
  best.path = path;
  best.enter = enter;
  best.extend = extend;
  best.valid = true;
}

// The first successor takes the hypothesis itself: it stays where the first
// successor is its own node (states 0 and 1) and moves on otherwise. Every
// further successor gets a copy that enters it, except one that leads where
// the hypothesis already went. A copy that re-enters the node the hypothesis
// left (the exit state's self-loop) counts as entering it; its path entry is
// implied (see MakeWinner), so the path is not extended.
void ViterbiAligner::PassToken(int node, const std::vector<double>& logProbs) {
  const Token t = m_tokens[node];
  int at = node;
  for (int k = m_successorStart[node], first = k; k < m_successorStart[node + 1]; ++k) {
    const int next = m_successors[k];
    const double score =
        t.score + (next == kEndNodeId ? kEndLogProb : logProbs[m_nodePhoneState[next]]);
    if (next == at) {
      if (k == first) OfferToken(next, score, t.sentenceIndex, t.path, false, false);
      continue;
    }
    const int sentence = m_nodeSentence[next];
    OfferToken(next, score, sentence != -1 ? sentence : t.sentenceIndex, t.path, true,
               next != node);
    if (k == first) at = next;
  }
}

// A hypothesis that stayed in its node, or re-entered it, keeps its path
// and the reference its node held.
void ViterbiAligner::CommitFrame(int sample) {
  const size_t nodes = m_nodes.size();
  for (size_t id = 0; id < nodes; ++id) {
    Offer& offer = m_offers[id];
    if (offer.valid && offer.extend) {
      offer.path = m_arena.Extend(offer.path, static_cast<int>(id), sample);
    }
  }
  for (size_t id = 0; id < nodes; ++id) {
    Offer& offer = m_offers[id];
    Token& token = m_tokens[id];
    const bool kept = offer.valid && !offer.extend;  // offer.path == token.path
    if (token.path != TokenPathArena::kNone && !kept) m_arena.Release(token.path);
    token = offer.valid ? Token{offer.score, offer.sentenceIndex, offer.path}
                        : Token{0.0, -1, TokenPathArena::kNone};
    offer.valid = false;
  }
}

// The arena holds one entry per node change; a hypothesis that stays in an
// exit state re-enters it every frame, and those entries are put back here.
VToken ViterbiAligner::MakeWinner(const Token& token) const {
  std::vector<int> entries;
  for (int e = token.path; e != TokenPathArena::kNone; e = m_arena.GetPrevious(e)) {
    entries.push_back(e);
  }
  std::reverse(entries.begin(), entries.end());
  VToken winner;
  winner.score = token.score;
  winner.sentenceIndex = token.sentenceIndex;
  for (size_t k = 0; k < entries.size(); ++k) {
    const int id = m_arena.GetNode(entries[k]);
    const ViterbiNode& node = *m_nodes[id];
    const int until = k + 1 < entries.size() ? m_arena.GetSample(entries[k + 1]) : 0;
    int sample = m_arena.GetSample(entries[k]);
    do {
      winner.path.push_back({node.GetSymbol(), node.GetState(), node.GetSentenceIndex(),
                             node.IsWordStart(), node.GetPronunciationIndex(), sample});
      sample += AlignResult::kFrameStep;
    } while (m_nodeReenters[id] && sample < until);
  }
  return winner;
}
